#include "ui/models/up.hpp"
