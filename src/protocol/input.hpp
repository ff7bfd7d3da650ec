// Rules of the input records: the mouse mask, the controlling side's
// modifier order and swap/reverse transforms, the keyboard-mode texts and
// availability, and the controlled side's reading of mouse and key events.
//
// The controlled side hands a MouseEvent to apply_mouse_event() with its
// injector (subsystem 17) and a KeyEvent to plan_key_event(), whose steps the
// injector carries out. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/message.hpp"

namespace marivolte::protocol {

// ---- Mouse mask: kind in bits 0-2, button above ----

enum class MouseKind : int32_t { kMove = 0, kDown = 1, kUp = 2, kWheel = 3, kTrackpad = 4, kMoveRelative = 5 };
enum MouseButton : int32_t { kLeft = 1, kRight = 2, kMiddle = 4, kBack = 8, kForward = 16 };

inline constexpr int32_t mouse_mask(MouseKind kind, int32_t button = 0) {
  return static_cast<int32_t>(kind) | (button << 3);
}
inline constexpr int32_t mouse_kind_bits(int32_t mask) { return mask & 7; }
inline constexpr int32_t mouse_button_bits(int32_t mask) { return mask >> 3; }
// The session window's names: "down", "up", "wheel", "trackpad", "move_relative"; anything else moves.
MouseKind mouse_kind_from_text(std::string_view text);
// "left", "right", "wheel", "back", "forward"; 0 for anything else.
int32_t mouse_button_from_text(std::string_view text);

// Relative moves, wheel and trackpad amounts are limited to this many units
// per event: a peer cannot make us post billions of events.
inline constexpr int32_t kMaxMouseDelta = 10000;

// ---- Controlling side ----

struct HeldModifiers {
  bool alt = false;
  bool shift = false;
  bool control = false;
  bool meta = false;
};
// Appends Alt, Shift, Control, Meta (in that order) for those held, leaving
// out the one that is the key itself (Alt/RAlt, Shift/RShift, Control/RControl, Meta/RWin).
void add_held_modifiers(std::vector<kmr::ControlKey>& out, const HeldModifiers& held,
                        std::optional<kmr::ControlKey> key_itself = std::nullopt);
// "allow_swap_key": Control/RControl become Meta, Meta/RWin become Control.
kmr::ControlKey swap_control_and_command(kmr::ControlKey k);
void swap_control_and_command(kmr::KeyEvent& e);
void swap_control_and_command(kmr::MouseEvent& e);
// reverse_mouse_wheel "Y": signs of wheel and trackpad amounts inverted.
void reverse_wheel(kmr::MouseEvent& e);
// "swap-left-right-mouse": exactly left becomes right and back.
void swap_left_right(kmr::MouseEvent& e);

// ---- Keyboard modes ----

std::string_view keyboard_mode_as_str(kmr::KeyboardMode mode);  // "legacy", "map", "translate", "auto"
std::optional<kmr::KeyboardMode> keyboard_mode_from_str(std::string_view text);  // exact, case-sensitive
// The named keys 0-79, 100 and 101; nothing for unassigned numbers.
std::optional<kmr::ControlKey> control_key_from_i32(int32_t n);

// ---- Controlled side ----

struct ModifierFlags {
  bool alt = false, control = false, shift = false, command = false, caps_lock = false, num_lock = false;
  friend bool operator==(const ModifierFlags&, const ModifierFlags&) = default;
};
ModifierFlags modifier_flags(const std::vector<kmr::ControlKey>& modifiers);

class MouseInjector {
 public:
  virtual ~MouseInjector() = default;
  virtual void move_to(int32_t x, int32_t y) = 0;
  virtual void move_by(int32_t dx, int32_t dy) = 0;
  virtual void set_modifiers(const ModifierFlags& flags) = 0;
  virtual void press(MouseButton b) = 0;
  virtual void release(MouseButton b) = 0;
  // One single-step scroll event: dx or dy is +1 or -1; lines for a wheel, pixels for a trackpad.
  virtual void scroll_step(int dx, int dy, bool pixels) = 0;
};
void apply_mouse_event(const kmr::MouseEvent& e, MouseInjector& injector);

// One step of a key event as the controlled side carries it out.
struct KeyStep {
  enum class Kind {
    kSetCapsLock,  // make the local Caps Lock state `down` (toggle when it differs)
    kControlKey,   // the named key through the key table, down or up, with `flags`
    kLockScreen,
    kTypeChar,     // type `code` (a Unicode scalar)
    kCharKey,      // press the layout key that gives `code`, down or up; type it when none
    kRawKey,       // the platform key code `code` (16 bits), down or up
    kTypeText,     // type `text`
  };
  Kind kind;
  bool down = false;
  uint32_t code = 0;
  kmr::ControlKey key = kmr::ControlKey::Unknown;
  std::string text;
  ModifierFlags flags;
};
// Reads `mode` (Auto and unknown modes as Legacy). `press` yields down then up.
std::vector<KeyStep> plan_key_event(const kmr::KeyEvent& e);

}  // namespace marivolte::protocol
