// Keyboard shortcut bindings of the controlling side: the stored format of
// the local option "keyboard-shortcuts" (an object {"enabled", "pass_through",
// "bindings"} or its positional array form, bindings {"action", "mods",
// "key"} or [action, mods, key]), the default list, and the matcher that runs
// before the key translation: a bound combination becomes the session event
// "shortcut_triggered" {"action"} instead of reaching the peer, and the
// modifiers of the combination are released on the peer while they stay down
// locally (pressed there again by the next key that is no shortcut).
//
// One Shortcuts per process beside its Keyboard; tests make their own.
// Threading: any thread; the configuration is swapped under a write lock and
// matched from a shared snapshot; the three tables each have a mutex held for
// one lookup or update; translations and sends run with no lock held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keyboard/keyboard.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::keyboard::shortcuts {

enum class ShortcutModifier : uint8_t { kPrimary = 0, kCtrl = 1, kAlt = 2, kShift = 3 };

struct Binding {
  std::string action;
  std::set<ShortcutModifier> mods;
  std::string key;
};

struct Bindings {
  bool enabled = false;
  bool pass_through = false;
  std::vector<Binding> bindings;
};

// The stored text; an error names what is wrong.
kmr_common::Result<Bindings> parse_bindings(std::string_view text);
// The default list as JSON text, every binding with "mods" ["primary", "alt", "shift"].
std::string default_bindings_json();

bool fires_on_release(std::string_view action);
bool releases_held_keys_first(std::string_view action);
bool action_available(std::string_view action);
// The matcher's name of a key ("a", "digit1", "f5", "arrow_up", "enter"...), none for keys without one.
std::optional<std::string_view> key_name(const LocalKey& key);

class Shortcuts {
 public:
  // `read_option` gives the stored "keyboard-shortcuts" text.
  Shortcuts(Keyboard& keyboard, std::function<std::string()> read_option);

  void reload_config();
  std::optional<std::string> find_action(const LocalKeyEvent& event);

  // UI variant: the session (may be null) and its id deliver the event and receive the sends.
  bool process_key_event(const SessionId& id, const LocalKeyEvent& event, std::string_view mode_name,
                         const std::shared_ptr<KeySession>& session);
  // Native variant: the current session id, sends to the session current at each send.
  bool process_native_key_event(const LocalKeyEvent& event, std::string_view mode_name);

  void forget_session(const SessionId& id);
  // Every session's shortcut keys still waiting for their release: a window
  // turned read-only sends no key, so those releases never come.
  void forget_pending_releases();
  // The current session changed: the modifiers still to be pressed again
  // under `from` go to `to`, merged into what `to` holds (a key in both
  // takes the moved press).
  void move_held_modifiers(const SessionId& from, const SessionId& to);

  // The grab release of a Windows peer drops held modifiers instead of sending releases.
  bool take_held_modifier(const SessionId& id, const LocalKey& key);

 private:
  struct Target;
  bool process(const SessionId& id, const LocalKeyEvent& e, std::string_view mode_name, const Target& target);
  void fire(const SessionId& id, const LocalKeyEvent& e, const std::string& action, kmr::KeyboardMode mode,
            const Target& target);

  Keyboard& kb_;
  std::function<std::string()> read_option_;
  mutable std::shared_mutex cache_mu_;
  std::shared_ptr<const Bindings> cache_ = std::make_shared<Bindings>();
  std::mutex consumed_mu_;
  std::set<LocalKey> consumed_;
  std::mutex deferred_mu_;
  std::map<LocalKey, std::pair<SessionId, std::string>> deferred_;
  std::mutex held_mu_;
  std::map<SessionId, std::map<LocalKey, LocalKeyEvent>> held_;
};

// The UI key entry of a session: the shortcut matcher first, then (unless a
// held modifier repeats) the translation, each result sent to the session.
void handle_ux_key_event(Keyboard& keyboard, Shortcuts& shortcuts, const SessionId& id,
                         const std::shared_ptr<KeySession>& session, const LocalKeyEvent& event,
                         std::optional<uint32_t> lock_modes);

// The one map-mode KeyEvent of the Left Control guard: chr 29, or 0xE05B with swap.
kmr::KeyEvent ctrl_guard_event(bool down, bool swap);

}  // namespace marivolte::keyboard::shortcuts
