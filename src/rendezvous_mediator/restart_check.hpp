// RestartCheck: turns option changes into restarts of what depends on them.
//
// The IPC handler and the configuration sync take a snapshot before they
// apply new options or a new configuration; when the check goes out of
// scope it compares the settings of that moment with the snapshot: a changed
// "allow-insecure-tls-fallback" clears the TLS choice cache and restarts the
// mediators; else the first difference among "stop-service", the server
// list, "allow-websocket", "disable-udp" and "api-server" restarts them.
// Independently, a changed "audio-input" restarts the audio service and a
// changed "voice-call-input" goes to its setter.
//
// The audio service belongs to the server, which installs its two hooks at
// start-up (install_restart_hooks); until then only the log line is written.
// Any thread; the installed hooks sit behind a lock that is never held
// while a hook runs.
#pragma once

#include <functional>
#include <string>

#include "common/option_snapshot.hpp"

namespace marivolte::rendezvous_mediator {

struct RestartHooks {
  std::function<void()> restart_mediators;  // unset: restart()
  std::function<void()> reset_tls_cache;    // unset: kmr_common::reset_tls_cache
  // Raises the audio service's restart flag unless it is raised already.
  std::function<void()> restart_audio;
  // Switches the voice-call input device (and restarts audio when it changed).
  std::function<void(const std::string&)> set_voice_call_input;
};
void install_restart_hooks(RestartHooks hooks);
RestartHooks installed_restart_hooks();

// The settings of one moment; the IPC handler's restart guard is the same snapshot.
using RestartSnapshot = marivolte::common::OptionSnapshot;

// What a comparison did (tests).
struct RestartActions {
  bool tls_cache_reset = false;
  bool mediators_restarted = false;
  bool audio_restarted = false;
  bool voice_call_input_set = false;
  friend bool operator==(const RestartActions&, const RestartActions&) = default;
};

// The comparison against the settings now, in the documented order. The
// IPC handler's release_restart_guard hook ends here as well.
RestartActions apply_restart_check(const RestartSnapshot& before, const RestartHooks& hooks);

class RestartCheck {
 public:
  explicit RestartCheck(RestartHooks hooks = installed_restart_hooks())
      : before_(RestartSnapshot::take()), hooks_(std::move(hooks)) {}
  RestartCheck(const RestartCheck&) = delete;
  RestartCheck& operator=(const RestartCheck&) = delete;
  ~RestartCheck() { apply_restart_check(before_, hooks_); }

 private:
  RestartSnapshot before_;
  RestartHooks hooks_;
};

}  // namespace marivolte::rendezvous_mediator
