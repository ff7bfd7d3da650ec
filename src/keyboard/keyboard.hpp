// Key event translation on the controlling side: turns one local key event
// into the KeyEvent messages of the session's keyboard mode (legacy: named
// keys and characters with the modifier list; map: the peer's own code of the
// physical key; translate: the typed text, codes where no text comes out),
// and keeps the state every key path shares: the eight modifier keys' pressed
// flags, the keys whose press was translated and whose release was not, and
// the left Option key as the hook last saw it.
//
// One Keyboard per process (the bridge owns it); tests make their own.
// Threading: any thread (hook thread, bridge workers); each table has its own
// mutex held for one lookup or update, never two at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.hpp"
#include "keyboard/local_key.hpp"
#include "keyboard/key_session.hpp"

namespace marivolte::keyboard {

// "legacy", "translate"; every other text is map.
kmr::KeyboardMode mode_from_name(std::string_view name);

// Lock-mode bits of UI events.
inline constexpr uint32_t kLockCaps = 2;
inline constexpr uint32_t kLockNum = 4;

struct Modifiers {
  bool alt = false, ctrl = false, shift = false, command = false;
};

// Alt, Shift, Control, Meta in this order, leaving out the event's own key and its right twin.
void append_modifier_keys(kmr::KeyEvent& e, const Modifiers& m);
// Windows: CtrlAltDel down; others: Delete with Alt, Control, as a press.
kmr::KeyEvent build_ctrl_alt_del(std::string_view peer_platform);

class Keyboard {
 public:
  Keyboard(Sessions& sessions, LocalKeyState& key_state);

  // `peer` is the peer platform in lower case (white space is dropped here).
  std::vector<kmr::KeyEvent> process_event(std::string_view peer, const LocalKeyEvent& event, kmr::KeyboardMode mode,
                                           std::optional<uint32_t> lock_modes);
  // A press of a modifier that is already down: the repeat of a held modifier.
  bool is_long_press(const LocalKeyEvent& event);
  Modifiers merge_modifier_flags(Modifiers m);
  void send_ctrl_alt_del();

  // The shared tables, for the shortcut matcher and the grab.
  bool modifier_pressed(const LocalKey& k);
  void set_modifier_pressed(const LocalKey& k, bool down);
  std::map<LocalKey, LocalKeyEvent> keys_down();
  bool key_is_down(const LocalKey& k);
  void put_key_down(const LocalKeyEvent& e);
  void remove_key_down(const LocalKey& k);
  std::map<LocalKey, LocalKeyEvent> take_keys_down();

  std::atomic<bool> left_option_down{false};
  Sessions& sessions() { return sessions_; }
  LocalKeyState& key_state() { return key_state_; }

 private:
  std::vector<kmr::KeyEvent> legacy_events(const LocalKeyEvent& e);
  std::vector<kmr::KeyEvent> position_events(std::string_view peer, const LocalKeyEvent& e, kmr::KeyboardMode mode);
  std::vector<kmr::KeyEvent> translate_events(std::string_view peer, const LocalKeyEvent& e);
  void add_lock_modifiers(std::vector<kmr::KeyEvent>& out, const LocalKeyEvent& e, kmr::KeyboardMode mode,
                          std::optional<uint32_t> lock_modes);

  Sessions& sessions_;
  LocalKeyState& key_state_;
  std::mutex modifiers_mu_;
  std::map<LocalKey, bool> pressed_modifiers_;
  std::mutex keys_down_mu_;
  std::map<LocalKey, LocalKeyEvent> keys_down_;
};

}  // namespace marivolte::keyboard
