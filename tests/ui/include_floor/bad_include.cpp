// A file of a ui/ tree that reaches below the bridge: the include-floor
// check must fail on it.
#include <QString>

#include "platform/lock_keys.hpp"
#include "ui/common/result.hpp"
