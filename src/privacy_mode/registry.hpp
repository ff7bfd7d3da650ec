// The process's privacy mode: at most one active implementation, chosen by
// its key, and the operations the connections, the video service and the
// background server's IPC handler call on it.
//
// The server builds the process's own over the platform's blackout (created
// on first use, lives to the end); tests build theirs over a fake blackout. The only key is
// "privacy_mode_impl_macos" (the wire keeps the macOS name); its backend is
// MacPrivacyModeImpl over the platform's screen blackout, made on first use.
// Threading: any thread; every operation holds the registry's lock for its
// whole run, so turning on, off and switching never overlap. Lock order: the
// registry, then the blackout's own lock. The close requests and the
// holder-lost hook run under the registry's lock and must not call back into it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "privacy_mode/macos/macos_impl.hpp"

namespace marivolte::privacy_mode {

inline constexpr std::string_view kMacImplKey = "privacy_mode_impl_macos";

// One authorised connection as the close-others rule sees it.
struct AuthorizedEntry {
  int32_t id = 0;
  bool remote_control = false;  // kind 0; the other kinds are left alone
  std::function<kmr_common::Status()> close;  // queues the close request
};

class Registry {
 public:
  struct Env {
    // The option "privacy-mode-impl-key".
    std::function<std::string()> configured_key;
    // The screen blackout; an error leaves privacy mode unable to turn on.
    std::function<kmr_common::Result<std::unique_ptr<Blackout>>()> make_blackout;
    // The holder lost privacy mode because the blackout ended by itself; its
    // peer is told (the mode went off for an unknown reason).
    std::function<void(int32_t conn_id)> holder_lost;
  };

  explicit Registry(Env env);
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  static const std::string& default_impl_key();
  static bool available() { return !default_impl_key().empty(); }

  // None: no implementation is active. An error of the backend is returned
  // unchanged ("Privacy occupied by another one.", ...).
  std::optional<kmr_common::Result<bool>> turn_on(std::string_view impl_key, int32_t conn_id);
  // Connection id 0 stands for whichever connection holds it.
  std::optional<kmr_common::Status> turn_off(int32_t conn_id);
  // After `conn_id` turned it on: every other authorised remote-control
  // connection of `authorized` is asked to close.
  void close_others(int32_t conn_id, const std::vector<AuthorizedEntry>& authorized);
  std::optional<int32_t> holder();
  bool is_on();
  std::optional<std::string> current_key();
  bool is_current(std::string_view impl_key);
  // The option "privacy-mode-impl-key" changed: switch when it names another
  // supported implementation.
  void on_ipc_key(const std::string& impl_key);
  // A connection ends and the screen is about to be locked.
  void turn_off_before_lock(int32_t conn_id);

 private:
  using Creator = std::function<std::unique_ptr<MacPrivacyModeImpl>(const std::string&)>;
  static bool supported(std::string_view key);
  void init_locked();
  Blackout& blackout_locked();
  void forced_off();

  Env env_;
  std::mutex mu_;
  bool initialised_ = false;
  std::unique_ptr<Blackout> blackout_;  // declared before the backend: outlives it
  std::map<std::string, Creator, std::less<>> creators_;
  std::unique_ptr<MacPrivacyModeImpl> active_;
};

}  // namespace marivolte::privacy_mode
