#include "updater/self_update.hpp"

#include <unistd.h>

#include <thread>

#include "common/device_info.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/gui_process.hpp"
#include "platform_base/console.hpp"
#include "root_service/service_jobs.hpp"
#include "updater/update_checks.hpp"
#include "updater/update_scripts.hpp"
#include "updater/verified_dmg.hpp"

namespace marivolte::updater {

namespace fs = std::filesystem;
using kmr_common::make_error;
using kmr_common::Status;

namespace {

const kmr_common::log::Logger logger{"vuzadozedid::updater"};
// The script may wait a minute for the definitions and half a minute for
// each readiness check, plus the administrator prompt.
constexpr auto kScriptTimeout = std::chrono::minutes(15);

std::string trimmed(std::string_view s) { return std::string(marivolte::common::trim(s)); }

// The restart of the new version once the script is done.
Status relaunch_now(const SelfUpdateEnv& env) {
  auto r = env.commands->run({"open", "-n", env.installed_bundle.string()});
  if (!r.ok()) {
    KMR_LOG_WARN(logger, "Failed to relaunch updated app: {}", r.error());
  } else if (*r != 0) {
    KMR_LOG_WARN(logger, "Failed to relaunch updated app: exit status: {}", *r);
  }
  env.pause(std::chrono::milliseconds(300));
  return {};
}

}  // namespace

SelfUpdateEnv process_self_update_env() {
  SelfUpdateEnv env;
  env.commands = platform::make_system_commands();
  env.app_name = [] { return kmr_common::config::APP_NAME().get(); };
  env.services_installed = [] { return root_service::install_service(false); };
  env.stop_service = [] { return kmr_common::config::Config::get_bool_option("stop-service"); };
  env.bundle_identifier = [] { return root_service::main_bundle_identifier(); };
  env.console_user_name = [] { return platform::console_owner("-l"); };
  env.is_server = [] { return marivolte::common::is_server(); };
  env.pid = [] { return static_cast<uint32_t>(::getpid()); };
  env.installed_bundle = "/Applications/" + kmr_common::config::APP_NAME().get() + ".app";
  env.current_exe = [] { return marivolte::common::current_exe().value_or(fs::path()); };
  env.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.quit = [] { platform::quit_gui(); };
  return env;
}

Status update_me(const std::string& source, const std::optional<std::string>& sha256, const SelfUpdateEnv& env) {
  const std::string app = env.app_name();
  KMR_TRY(validate_app_name(app));
  // Only what the signed metadata vouches for is installed.
  if (!sha256 || sha256->empty()) return make_error("an update without a verified SHA-256 digest is refused");
  const bool installed = env.services_installed();
  const std::string pid = std::to_string(env.pid());
  if (env.stop_service() || !installed) {
    const auto bundle_id = env.bundle_identifier();
    if (!bundle_id || bundle_id->empty()) return make_error("client bundle identifier is missing");
    auto out = env.commands->capture({"osascript", "-e", plain_update_apple_script(), app, pid, source,
                                      env.console_user_name(), installed ? "0" : "1", *sha256, *bundle_id},
                                     kScriptTimeout);
    if (!out.ok()) {
      KMR_LOG_ERROR(logger, "run osascript failed: {}", out.error());
      return make_error("run osascript failed: " + out.error());
    }
    if (out->exit_code != 0) {
      const std::string text = "osascript execution failed with status: " + std::to_string(out->exit_code) +
                               ", stderr: " + trimmed(out->out);
      KMR_LOG_ERROR(logger, "{}", text);
      return make_error(text);
    }
    report_update_script_markers(out->out);
    if (env.is_server()) {
      if (auto s = env.commands->start_detached({"/bin/sh", "-c", relaunch_program(), app, pid,
                                                  env.installed_bundle.string()});
          !s.ok()) {
        return make_error(
            "The new version is installed, but automatic restart failed. Please quit and reopen the application. "
            "Error: " +
            s.error());
      }
      return {};
    }
    return relaunch_now(env);
  }
  const auto resource = root_service::embedded_resource("update.scpt");
  if (!resource) return make_error("Failed to find update.scpt");
  const std::string script = root_service::correct_app_name(with_common_shell(*resource, true));
  auto out = env.commands->capture({"osascript", "-e", script, env.console_user_name(), pid, source, *sha256},
                                   kScriptTimeout);
  if (!out.ok()) {
    KMR_LOG_ERROR(logger, "run osascript failed: {}", out.error());
    return make_error("run osascript failed: " + out.error());
  }
  if (out->exit_code != 0) {
    const std::string text =
        "run osascript failed with status: " + std::to_string(out->exit_code) + ", stderr: " + trimmed(out->out);
    KMR_LOG_ERROR(logger, "{}", text);
    return make_error(text);
  }
  report_update_script_markers(out->out);
  const std::string agent = "/Library/LaunchAgents/" + marivolte::common::get_bundle_identifier() + "_server.plist";
  std::error_code ec;
  KMR_LOG_INFO(logger, "Agent file {} installed: {}", agent, fs::exists(agent, ec) ? "true" : "false");
  return relaunch_now(env);
}

Status update_from_verified_dmg(const std::string& path, std::string_view sha256, std::optional<uint64_t> size,
                                const SelfUpdateEnv& env) {
  KMR_TRY(marivolte::updater::update_from_verified_dmg(
      path, sha256, size, [&](const std::string& copy, const std::string& digest) { return update_me(copy, digest, env); }));
  env.quit();
  return {};
}

Status update_from_current_bundle(const SelfUpdateEnv& env) {
  const fs::path exe = env.current_exe();
  const fs::path dir = exe.parent_path().parent_path().parent_path();
  if (exe.empty() || !exe.has_parent_path() || !exe.parent_path().has_parent_path() ||
      dir == exe.parent_path().parent_path()) {
    return make_error("Unknown app directory of current exe file: \"" + exe.string() + "\"");
  }
  return update_me(dir.string(), std::nullopt, env);
}

}  // namespace marivolte::updater
