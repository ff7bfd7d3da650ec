#include "updater/root_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "common/text.hpp"
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "platform_base/console.hpp"
#include "updater/active_connections.hpp"
#include "updater/scheduler.hpp"
#include "updater/update_checks.hpp"
#include "updater/update_scripts.hpp"
#include "updater/verified_dmg.hpp"

namespace marivolte::updater {

namespace resources {
// The detached root program, resources/root_update.sh; its values are set in
// front of it. Every stop and readiness loop makes at most 30 rounds; it rolls
// everything back on any exit before the commit.
extern const std::string_view k_root_update_sh;
}  // namespace resources

namespace fs = std::filesystem;
using kmr_common::make_error;
using kmr_common::Status;

namespace {

const kmr_common::log::Logger logger{"vuzadozedid::updater"};
constexpr auto kToolTimeout = std::chrono::minutes(10);

std::string trimmed(std::string_view s) { return std::string(marivolte::common::trim(s)); }

std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

void remove_work_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) KMR_LOG_WARN(logger, "[root-update] Failed to remove temp dir {}: {}", dir.string(), ec.message());
}

// A failure after which the working folder is removed.
Status fail_removing(const fs::path& dir, std::string text) {
  remove_work_dir(dir);
  return make_error(std::move(text));
}

std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

RootUpdateEnv process_root_update_env() {
  RootUpdateEnv env;
  env.commands = platform::make_system_commands();
  env.app_name = [] { return kmr_common::config::APP_NAME().get(); };
  const std::string app = kmr_common::config::APP_NAME().get();
  env.installed_bundle = "/Applications/" + app + ".app";
  env.agent_definition = "/Library/LaunchAgents/com.dovrent." + app + "_server.plist";
  env.daemon_definition = "/Library/LaunchDaemons/com.dovrent." + app + "_service.plist";
  env.failure_marker = "/root/.veltranoupdate_failed";
  env.no_active_connections = [] { return marivolte::updater::no_user_has_active_connections(); };
  env.gui_session_uids = [] { return platform::gui_session_uids(); };
  env.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return env;
}

root_service::UpdateScheduler root_update_scheduler() {
  return [](std::stop_token stop) {
    const auto env = marivolte::updater::process_scheduler_env(
        [](const fs::path& image, const std::string& version) { return root_update_check(image, version); });
    marivolte::updater::run_update_scheduler(env, stop);
  };
}

std::string root_update_script(const RootScriptValues& v) {
  std::string users, sockets;
  for (uint32_t u : v.uids) {
    users += (users.empty() ? "" : " ") + std::to_string(u);
    // Each user's main socket where that user's processes put it.
    sockets += (sockets.empty() ? "" : " ") + std::to_string(u) + "=" +
               kmr_common::config::ConfigPaths::ipc_path_for_uid(u, "");
  }
  std::string s = "#!/bin/bash\n";
  auto set = [&](const char* name, const std::string& value) { s += std::string(name) + "=" + shell_quote(value) + "\n"; };
  set("APP", v.app);
  set("APP_BUNDLE", v.installed_bundle.string());
  set("WORK", v.work_dir.string());
  set("EXTRACTED", v.extracted_bundle.string());
  set("AGENT_PLIST", v.agent_definition.string());
  set("DAEMON_PLIST", v.daemon_definition.string());
  set("AGENT_LABEL", "com.dovrent." + v.app + "_server");
  set("DAEMON_LABEL", "com.dovrent." + v.app + "_service");
  set("DAEMON_SOCKET", kmr_common::config::ConfigPaths::ipc_path_for_uid(0, "_service"));
  set("FAILURE_MARKER", v.failure_marker.string());
  set("USERS", users);
  set("USER_SOCKETS", sockets);
  s += with_shared_functions(resources::k_root_update_sh);
  return s;
}

Status root_update_check(const fs::path& image, const std::string& version, const RootUpdateEnv& env) {
  const std::string app = env.app_name();
  KMR_TRY(validate_app_name(app));
  platform::SystemCommands& cmd = *env.commands;
  KMR_TRY_ASSIGN(auto made, cmd.capture({"/usr/bin/mktemp", "-d", "/tmp/.veltranoupdate-root-XXXXXX"}, kToolTimeout));
  if (!kmr_common::is_valid_utf8(made.out)) return make_error("[root-update] mktemp output error: invalid UTF-8 sequence");
  const fs::path work = trimmed(made.out);
  if (made.exit_code != 0 || work.empty()) return make_error("[root-update] Failed to create temp directory");
  if (::chmod(work.c_str(), 0700) != 0) return make_error(std::strerror(errno));
  KMR_LOG_INFO(logger, "[root-update] Starting silent root update from {}", image.string());
  if (!env.no_active_connections()) return make_error("[root-update] Active session detected, deferring update.");
  std::error_code ec;
  if (!fs::is_directory(work, ec)) return make_error("[root-update] Temp directory does not exist: " + work.string());
  const fs::path extracted = work / (app + ".app");
  {
    KMR_TRY_ASSIGN(auto mount, marivolte::updater::attach_update_dmg(cmd, image.string(), env.os_major));
    // The image is detached whatever the copy does.
    struct Detach {
      platform::SystemCommands& c;
      const marivolte::updater::MountedDmg& m;
      std::optional<int> major;
      ~Detach() { marivolte::updater::detach_update_dmg(c, m, major); }
    } detach{cmd, mount, env.os_major};
    const std::string from = (mount.dir / (app + ".app")).string();
    KMR_TRY_ASSIGN(int copied, cmd.run({"/usr/bin/ditto", from, extracted.string()}));
    if (copied != 0) {
      return make_error("Failed to copy application from " + from + " to " + extracted.string() +
                        ": exit status: " + std::to_string(copied));
    }
    if (!fs::exists(extracted, ec)) {
      return make_error("Copy operation failed - destination not found at " + extracted.string());
    }
  }
  KMR_LOG_INFO(logger, "[root-update] DMG extracted to {}", work.string());
  KMR_TRY(validate_update_bundle_tree(extracted));
  KMR_TRY_ASSIGN(std::string installed_id, read_bundle_identifier(cmd, env.installed_bundle));
  KMR_TRY_ASSIGN(std::string new_id, read_bundle_identifier(cmd, extracted));
  if (installed_id != new_id) return make_error("[root-update] candidate bundle identifier mismatch");
  auto found = read_staged_bundle_version(cmd, extracted / "Contents/Info.plist");
  if (!found.ok()) return fail_removing(work, found.error());
  if (*found != version) {
    return fail_removing(work, "[root-update] staged bundle version mismatch: expected " + debug_quoted(version) +
                                   ", found " + debug_quoted(*found));
  }
  for (const std::string suffix : {".bak", ".failed-update"}) {
    const fs::path p = env.installed_bundle.string() + suffix;
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      return fail_removing(work, "[root-update] stale application recovery path requires inspection: " + p.string());
    }
    if (errno != ENOENT) return fail_removing(work, std::strerror(errno));
  }
  KMR_TRY(copy_required_plist(env.daemon_definition, work / "daemon_plist.bak"));
  KMR_TRY(copy_required_plist(env.agent_definition, work / "agent_plist.bak"));
  const fs::path service = extracted / "Contents/MacOS/service";
  if (!fs::is_regular_file(service, ec)) {
    return make_error("[root-update] staged service binary is missing: " + service.string());
  }
  if (!env.no_active_connections()) {
    return fail_removing(work, "[root-update] Active session detected after extraction, deferring update.");
  }
  env.pause(std::chrono::seconds(3));
  if (!env.no_active_connections()) return make_error("[root-update] active session started before update launch");
  const std::vector<uint32_t> users = env.gui_session_uids();
  const std::string text = root_update_script({app, env.installed_bundle, work, extracted, env.agent_definition,
                                               env.daemon_definition, env.failure_marker, users});
  const fs::path script = work / "veltrano_update.sh";
  {
    const int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return make_error(std::strerror(errno));
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const std::string e = std::strerror(errno);
        ::close(fd);
        return make_error(e);
      }
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  KMR_TRY_ASSIGN(int chmod_rc, cmd.run({"/bin/chmod", "+x", script.string()}));
  if (chmod_rc != 0) {
    return make_error("[root-update] failed to make update script executable: exit status: " + std::to_string(chmod_rc));
  }
  if (env.gui_session_uids() != users) return make_error("[root-update] GUI session set changed before update launch");
  if (!env.no_active_connections()) return make_error("[root-update] active session started before update launch");
  // Its own session and process group: it outlives the daemon it stops.
  KMR_TRY(cmd.start_detached({"/bin/bash", script.string()}));
  KMR_LOG_INFO(logger, "[root-update] Update script launched.");
  return {};
}

}  // namespace marivolte::updater
