// Native keyboard hook of the platform layer: while grabbed, every key press
// and release of the login session comes to the callback instead of the
// local applications.
//
// The Linux backend owns an xcb connection and a thread: set_grab(true) makes
// the thread take an active keyboard grab on the root window (other clients
// then get no key events), set_grab(false) gives it back. The callback runs on
// that thread with the X keycode and the text the key types. The destructor gives the grab back, stops
// the thread and joins it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "kmr_common/base/result.hpp"

namespace platform {

struct HookKey {
  uint8_t keycode = 0;  // X keycode
  bool press = false;
  // What the key types under the event's Shift and Caps Lock (UTF-8); empty
  // for keys that type nothing and when the keyboard map cannot be read.
  std::string text;
};

class KeyboardHook {
 public:
  using Callback = std::function<void(const HookKey&)>;
  virtual ~KeyboardHook() = default;
  // Any thread; the hook thread carries it out.
  virtual void set_grab(bool on) = 0;
  // Waits until the hook thread has carried out every set_grab so far (tests, ordering).
  virtual kmr_common::Status sync() = 0;
};

kmr_common::Result<std::unique_ptr<KeyboardHook>> make_keyboard_hook(KeyboardHook::Callback callback,
                                                                      const std::string& display_name = {});

}  // namespace platform
