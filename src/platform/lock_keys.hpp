// Lock key state of the platform layer: whether Caps Lock, Num Lock or
// Scroll Lock is on, read from the keyboard's state.
//
// The Linux backend opens its own xcb connection to the X server named by
// $DISPLAY (or the name given) and asks XKB for the indicator of the key
// ("Caps Lock", "Num Lock", "Scroll Lock"), which the server derives from its
// locked modifiers: every lock key is read the same way.
// Threading: one thread at a time (its owner's lock).
#pragma once

#include <memory>
#include <string>

#include "kmr_common/base/result.hpp"

namespace platform {

enum class LockKey { kCapsLock, kNumLock, kScrollLock };

class LockKeys {
 public:
  virtual ~LockKeys() = default;
  // An error when the keyboard has no such indicator or the server is gone.
  virtual kmr_common::Result<bool> is_on(LockKey key) = 0;
};

// An empty name means $DISPLAY.
kmr_common::Result<std::unique_ptr<LockKeys>> make_lock_keys(const std::string& display_name = {});

}  // namespace platform
