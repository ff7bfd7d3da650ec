// The native keyboard hook's logic (input source "Input source 1"): while a
// session window owns the grab, every key event goes to the session current in
// the UI, through the shortcut matcher and the translation; when the owner
// gives the grab back, every key still down is released on the peer. It also
// serves the shortcut that leaves relative mouse mode (Command+G) and tracks
// the left Option key for the translate mode.
//
// Lifecycle: the bridge creates one Grab beside its Keyboard and Shortcuts and
// attaches the platform hook with ensure_hook_thread() (once per process); the
// hook's thread calls on_hooked_event; grab requests come from the bridge.
// Threading: grab requests under the owner mutex (before keys_down); the flags
// are atomics; sends never wait for the peer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "keyboard/keyboard.hpp"
#include "keyboard/shortcuts/shortcuts.hpp"
#include "platform/keyboard_hook.hpp"

namespace marivolte::keyboard {

enum class GrabRequest { kRun, kWait };

inline constexpr std::string_view kInputSourceHook = "Input source 1";
inline constexpr std::string_view kInputSourceUi = "Input source 2";
// The default source is the window's own key events: under X the hook's grab
// fights the window manager's focus changes, while the window's events reach
// the peer however the focus moves.
inline constexpr std::string_view kDefaultInputSource = kInputSourceUi;
// The stored "input-source", the default source when empty.
std::string read_input_source(std::string_view stored);
std::string grab_id_text(const SessionId& id);

class Grab {
 public:
  using HookFactory = std::function<kmr_common::Result<std::unique_ptr<platform::KeyboardHook>>(
      platform::KeyboardHook::Callback)>;

  Grab(Keyboard& keyboard, shortcuts::Shortcuts& shortcuts);
  ~Grab();

  // Starts the platform hook once; later calls do nothing. A hook that cannot
  // be made logs its error and leaves the grab without keys.
  void ensure_hook_thread(const HookFactory& factory);

  // The hook callback: the event to hand on to the local applications, or none.
  std::optional<LocalKeyEvent> on_hooked_event(const LocalKeyEvent& event);
  void handle_hooked_key(std::string_view mode_name, const LocalKeyEvent& event);
  void grab_for_session(const SessionId& id, bool enter);
  void update_grab_owner(GrabRequest request, std::string_view mode_name, const SessionId& id);

  std::atomic<bool> hook_input_enabled{false};
  std::atomic<bool> grab_active{false};
  std::atomic<bool> relative_mouse_active{false};
  std::atomic<bool> relative_exit_sent{false};

 private:
  void on_platform_key(const platform::HookKey& key);
  void release_taken(std::string_view mode_name, const LocalKeyEvent& press);

  Keyboard& kb_;
  shortcuts::Shortcuts& shortcuts_;
  std::mutex owner_mu_;
  std::optional<SessionId> owner_;
  std::chrono::steady_clock::time_point requested_at_{};
  std::mutex hook_mu_;
  bool hook_started_ = false;
  std::unique_ptr<platform::KeyboardHook> hook_;
};

// The macOS-coded local key event of an X key of the hook.
LocalKeyEvent hook_event_of(const platform::HookKey& key);

}  // namespace marivolte::keyboard
