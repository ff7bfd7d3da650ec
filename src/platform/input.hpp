// Input injection service of the platform layer: the injector under Vorix.
//
// The Linux backend opens its own xcb connection to the X server named by
// $DISPLAY (or the name given) and posts through XTest: the main display is
// RandR's primary monitor (the root screen without one); characters and typed
// text come from the server's XKB keymap through xkbcommon. Text that no key
// of the layout types goes through spare key codes that are mapped to the
// character's keysym, kept while recently used (a client reading the key event
// late still finds the mapping) and restored when recycled or on destruction.
// Threading: one thread at a time (Vorix's owner).
#pragma once

#include <memory>
#include <string>

#include "kmr_common/base/result.hpp"
#include "vorix/inject/injector.hpp"

namespace platform {

// An empty name means $DISPLAY.
kmr_common::Result<std::unique_ptr<vorix::Injector>> make_input_injector(const std::string& display_name = {});

// The crash release of the eight side modifiers (left and right Shift,
// Control, Alt, Command): a connection kept for it and the releases encoded
// when it is made, so that release() takes no lock, allocates nothing and
// only write()s, poll()s and read()s; safe in a signal handler. It returns
// once the X server has carried the releases out (at most about 2 s), so a
// process that dies right after loses none of them.
class CrashKeyRelease {
 public:
  virtual ~CrashKeyRelease() = default;
  virtual void release() noexcept = 0;
};
kmr_common::Result<std::unique_ptr<CrashKeyRelease>> make_crash_key_release(const std::string& display_name = {});

}  // namespace platform
