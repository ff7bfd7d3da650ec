#include "ui/common/down.hpp"
