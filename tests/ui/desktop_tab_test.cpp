#include "tests/ui/ui_fixture.hpp"
