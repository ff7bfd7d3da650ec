#include "tray/tray.hpp"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>

#include "common/custom_client.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/thread_entries.hpp"
#include "common/translate.hpp"
#include "ipc/block_on.hpp"
#include "ipc/client.hpp"
#include "ipc/data.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/delegate.hpp"
#include "root_service/service_jobs.hpp"

namespace marivolte::tray {

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::tray"};
}  // namespace

namespace tray_resources {
extern const unsigned char kIconPng[];
extern const size_t kIconPngSize;
}  // namespace tray_resources

TrayHooks process_tray_hooks() {
  TrayHooks h;
  h.builtin_setting = [](std::string_view k) { return common::get_builtin_setting(k); };
  h.translate = [](std::string_view k) { return common::translate_sys_locale(k); };
  h.stop_service = []() -> kmr_common::Result<StopOutcome> {
    if (root_service::uninstall_service(false, false)) return StopOutcome::kUninstalling;
    // Not installed as a unit: this user's own server is stopped, then ends.
    KMR_TRY(ipc::set_option("stop-service", "Y"));
    KMR_TRY(ipc::block_on(ipc::send_data(ipc::Data{ipc::data::Close{}})));
    KMR_LOG_INFO(logger, "the server was asked to end");
    return StopOutcome::kEnded;
  };
  h.open = [] { platform::handle_reopen_icon_click(); };
  return h;
}

std::string tray_picture(const std::filesystem::path& exe) {
  const std::filesystem::path dir = exe.parent_path();
  const std::filesystem::path installed = dir / "../share/veltrano/tray.png";
  std::error_code ec;
  if (std::filesystem::is_regular_file(installed, ec)) return installed.lexically_normal().string();
  return (dir / "../Resources/ux_assets/assets/icon.png").string();
}

platform::TraySpec tray_spec(const TrayHooks& hooks) {
  platform::TraySpec spec;
  spec.tooltip = kmr_common::config::APP_NAME().get() + " " + hooks.translate("Service is running");
  spec.icon_png.assign(tray_resources::kIconPng, tray_resources::kIconPng + tray_resources::kIconPngSize);
  if (auto exe = common::current_exe()) spec.icon_path = tray_picture(*exe);
  spec.show_icon = hooks.builtin_setting("hide-tray") != "Y";
  spec.items.push_back({std::string(kOpenItem), hooks.translate("Open")});
  if (hooks.builtin_setting("hide-stop-service") != "Y")
    spec.items.push_back({std::string(kStopServiceItem), hooks.translate("Stop service")});
  spec.on_item = [stop = hooks.stop_service, open = hooks.open,
                  translate = hooks.translate](const std::string& id) -> platform::TrayItemResult {
    if (id == kStopServiceItem && stop) {
      auto r = stop();
      // The icon stays while the server serves: a stop that failed says so.
      if (!r.ok()) return {true, translate("Cannot stop the service") + ": " + r.error()};
      return {*r == StopOutcome::kUninstalling, {}};
    }
    if (id == kOpenItem && open) open();
    return {};
  };
  spec.on_started = hooks.on_started;
  return spec;
}

kmr_common::Status start_server_tray(const TrayHooks& hooks, const std::string& exe, const std::string& display) {
  if (hooks.builtin_setting && hooks.builtin_setting("hide-tray") == "Y") return kmr_common::ok_status();
  if (display.empty()) {
    KMR_LOG_INFO(logger, "No tray icon: the server has no display");
    return kmr_common::ok_status();
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return kmr_common::make_error(std::string("cannot start the tray: ") + std::strerror(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(0);
    ::close_range(3, ~0U, 0);
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("--tray"), nullptr};
    ::execv(exe.c_str(), argv);
    ::_exit(127);
  }
  KMR_LOG_INFO(logger, "tray started as process {}", pid);
  // Reaped when it ends (a display that went away), so it leaves no zombie.
  if (!common::spawn_owned_thread([pid] {
        while (::waitpid(pid, nullptr, WNOHANG) == 0) {
          if (common::wait_unless_stopped(std::chrono::milliseconds(1000))) return;
        }
      })) {
    KMR_LOG_WARN(logger, "the tray's process is not reaped before the server ends");
  }
  return kmr_common::ok_status();
}

kmr_common::Result<int> make_tray(const TrayHooks& hooks, const std::string& display) {
  return platform::run_tray_loop(tray_spec(hooks), display);
}

}  // namespace marivolte::tray
