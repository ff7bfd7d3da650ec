// The tray of the `--tray` and `--server` processes: an icon that says the
// service runs, with "Open" (the main window) and "Stop service" (the
// uninstall of the jobs, or the end of a server not installed as a unit).
// The menu, texts and the built-in settings "hide-tray" and
// "hide-stop-service" are decided here; the icon and its
// loop are the platform's (platform/tray_icon.hpp). make_tray takes over the
// calling thread until the loop ends. Main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"
#include "platform/tray_icon.hpp"

namespace marivolte::tray {

inline constexpr std::string_view kOpenItem = "open";
inline constexpr std::string_view kStopServiceItem = "stop-service";

// What "Stop service" started: the uninstall, which ends the application
// itself, or the end of this user's server, after which the tray goes too.
enum class StopOutcome { kUninstalling, kEnded };

struct TrayHooks {
  std::function<std::string(std::string_view key)> builtin_setting;
  std::function<std::string(std::string_view key)> translate;
  // uninstall_service(false, false) when the jobs are installed; else the
  // option "stop-service" set at this user's server and the server ended.
  // An error when neither could be done.
  std::function<kmr_common::Result<StopOutcome>()> stop_service;
  // handle_reopen_icon_click.
  std::function<void()> open;
  // Called by the loop once it runs (tests).
  std::function<void(platform::TrayLoop&)> on_started;
};
TrayHooks process_tray_hooks();

// The icon's menu, tooltip, image and handlers.
platform::TraySpec tray_spec(const TrayHooks& hooks);

// The tray's picture for the executable `exe`: the install's
// <prefix>/share/veltrano/tray.png when it is there, else the other
// platforms' Resources folder; the icon built in when neither loads.
std::string tray_picture(const std::filesystem::path& exe);

// The `--server` process's tray: "hide-tray" shows none; without a display
// one line says so. Otherwise the loop runs in a `--tray` child on the
// server's display, because the toolkit ends its process when its display
// goes away and the server must outlive its display; the child ends with the
// server. `exe` is this executable. Returns at once.
kmr_common::Status start_server_tray(const TrayHooks& hooks, const std::string& exe, const std::string& display);

// Runs the tray loop; its exit code, or why it could not run.
kmr_common::Result<int> make_tray(const TrayHooks& hooks = process_tray_hooks(), const std::string& display = {});

}  // namespace marivolte::tray
