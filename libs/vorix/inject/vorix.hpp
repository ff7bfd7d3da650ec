// Vorix: turns abstract pointer and keyboard actions of the input service into
// platform input through an Injector: moves, relative moves that never reach
// a display edge, button presses, one scroll event per step, key presses by
// macOS virtual key code (the wire's codes, translated through the one key
// table), typed text and key-state queries.
//
// Modifier flags: the input service stores the macOS flag mask of the peer's
// modifiers; the platform events carry no flags, so while ignore-flags is off
// the modifier keys the mask asks for and that are not down are pressed
// around each key and button event.
//
// Threading: not safe for concurrent use; the owner serialises every call
// under one lock (the input service) or owns the object alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "vorix/inject/injector.hpp"
#include "vorix/keys/input_key.hpp"

namespace vorix {

inline constexpr uint16_t kNoKeyCode = 0xFFFF;

// macOS modifier flag masks.
inline constexpr uint64_t kFlagShift = 0x20000, kFlagControl = 0x40000, kFlagAlt = 0x80000,
                          kFlagCommand = 0x100000, kFlagCapsLock = 0x10000, kFlagNumLock = 0x200000;

class Vorix {
 public:
  explicit Vorix(std::unique_ptr<Injector> injector);

  void mouse_move_to(int32_t x, int32_t y);
  void mouse_move_relative(int32_t dx, int32_t dy);
  // Always success; the scroll variants log "Unsupported button " and press nothing.
  kmr_common::Status mouse_down(InputMouseButton b);
  kmr_common::Status mouse_up(InputMouseButton b);
  void mouse_scroll_x(int32_t length, bool is_trackpad);
  void mouse_scroll_y(int32_t length, bool is_trackpad);
  Point mouse_location();

  // A failure with an empty message when the key has no key code.
  kmr_common::Status key_down(const InputKey& key);
  void key_up(const InputKey& key);
  void key_sequence(std::string_view text);
  bool key_state(const InputKey& key);
  bool caps_locked() { return injector_->caps_locked(); }

  // macOS virtual key codes; kNoKeyCode when there is none.
  uint16_t key_to_keycode(const InputKey& key);
  uint16_t keycode_for_char(char32_t c);

  uint64_t flags = 0;
  bool ignore_flags = false;

  Injector& injector() { return *injector_; }

 private:
  void key_event(uint16_t mac_code, bool down);
  void with_flags(const std::function<void()>& post);
  kmr_common::Status mouse_button(InputMouseButton b, bool down);

  std::unique_ptr<Injector> injector_;
  kmr_common::config::LogThrottle key_up_unmapped_{std::chrono::seconds(5)};
  kmr_common::config::LogThrottle key_up_no_event_{std::chrono::seconds(5)};
};

// The fixed US table: the unshifted US characters' key codes, else kNoKeyCode.
uint16_t us_ansi_keycode(char32_t c);
// The macOS key code of a named key; kNoKeyCode for the 17 keys without one.
uint16_t named_key_code(NamedKey k);

}  // namespace vorix
