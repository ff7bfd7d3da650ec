#include "ui/mobile/pages/side.hpp"
#include "ui/models/up.hpp"
