#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "common/app_identity.hpp"
#include "common/device_info.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/thread_entries.hpp"
#include "ipc/client.hpp"
#include "ipc/copy_owner.hpp"
#include "kmr_common/base/locked.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/atomic_file.hpp"
#include "platform/gui_process.hpp"
#include "platform_base/console.hpp"
#include "root_service/service_jobs.hpp"

namespace marivolte::root_service {

namespace resources {
extern const std::string_view k_agent_plist, k_daemon_plist, k_install_scpt, k_uninstall_scpt, k_update_scpt,
    k_service_service, k_server_service;
}  // namespace resources

namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::root_service"};

namespace fs = std::filesystem;
using kmr_common::make_error;
using kmr_common::Status;

// systemctl answers at once unless a unit hangs while it starts or stops.
constexpr auto kSystemctlTimeout = std::chrono::seconds(90);
// Settings files are a few kilobytes; anything far larger is not ours.
constexpr off_t kMaxSettingsFile = off_t{4} << 20;

kmr_common::Locked<std::optional<fs::path>>& system_root_override() {
  static kmr_common::Locked<std::optional<fs::path>> r;
  return r;
}

std::string app_name() { return kmr_common::config::APP_NAME().get(); }

// The unit templates name /opt/Veltrano; the text names this install root.
std::string unit_text(std::string_view templ) {
  std::string s = correct_app_name(templ);
  marivolte::common::replace_all(s, "/opt/" + app_name() + "/", marivolte::common::install_root().string() + "/");
  return s;
}

// True when systemctl ran and exited with 0.
bool systemctl(const JobsEnv& env, std::vector<std::string> args) {
  args.insert(args.begin(), "systemctl");
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  auto r = env.commands->capture(args, kSystemctlTimeout);
  if (!r.ok()) {
    KMR_LOG_WARN(logger, "{}: {}", line, r.error());
    return false;
  }
  if (r->exit_code != 0) {
    KMR_LOG_WARN(logger, "{} exited with {}", line, r->exit_code);
    return false;
  }
  return true;
}

// The daemon's running process as systemd knows it; nothing when none runs
// or systemd does not say.
std::optional<uint32_t> daemon_main_pid(const JobsEnv& env) {
  auto r = env.commands->capture({"systemctl", "show", "--property=MainPID", "--value", daemon_unit_name()},
                                 kSystemctlTimeout);
  if (!r.ok() || r->exit_code != 0) return std::nullopt;
  std::string_view t = r->out;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || pid == 0) return std::nullopt;
  return pid;
}

// The units of earlier versions, named after the bundle identifier.
std::string legacy_daemon_unit_name() { return marivolte::common::get_bundle_identifier() + "_service.service"; }
std::string legacy_agent_unit_name() { return marivolte::common::get_bundle_identifier() + "_server.service"; }
fs::path legacy_daemon_unit_path() { return system_root() / "etc/systemd/system" / legacy_daemon_unit_name(); }
fs::path legacy_agent_unit_path() { return system_root() / "etc/systemd/user" / legacy_agent_unit_name(); }

// An earlier version's units give way to today's: stopped, disabled and
// removed, so that one daemon runs and each session starts one server.
void remove_legacy_units(const JobsEnv& env) {
  std::error_code ec;
  if (fs::exists(legacy_daemon_unit_path(), ec)) {
    systemctl(env, {"disable", "--now", legacy_daemon_unit_name()});
    fs::remove(legacy_daemon_unit_path(), ec);
    if (ec) KMR_LOG_WARN(logger, "cannot remove {}: {}", legacy_daemon_unit_path().string(), ec.message());
  }
  if (fs::exists(legacy_agent_unit_path(), ec)) {
    systemctl(env, {"--global", "disable", legacy_agent_unit_name()});
    fs::remove(legacy_agent_unit_path(), ec);
    if (ec) KMR_LOG_WARN(logger, "cannot remove {}: {}", legacy_agent_unit_path().string(), ec.message());
  }
}

// The daemon runs as root: only a file that nobody but root can replace may
// become it, so the executable and every folder above it must be root's and
// not writable by group or others (a sticky folder such as /tmp protects
// root's entries and passes).
Status root_only_path(const fs::path& exe) {
  std::error_code ec;
  const fs::path real = fs::canonical(exe, ec);
  if (ec) return make_error("cannot resolve " + exe.string() + ": " + ec.message());
  for (fs::path p = real;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return make_error("cannot inspect " + p.string() + ": " + std::strerror(errno));
    if (p == real && !S_ISREG(st.st_mode)) return make_error(p.string() + " is not a regular file");
    if (st.st_uid != 0) return make_error(p.string() + " is not owned by root");
    const bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_dir)
      return make_error(p.string() + " is writable by others than root");
    if (p == p.parent_path()) break;
  }
  return kmr_common::ok_status();
}

// Copies one of the user's files for root. Only a regular file of the user's
// own with a single link is taken, opened without following a link and
// without blocking on a FIFO: anything else could make root read another
// user's file or a device. True when root's file is now the user's, or gone
// as the user has none.
bool copy_user_file(const fs::path& from, const fs::path& to, uid_t owner) {
  const int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::error_code ec;
    if (errno == ENOENT && (fs::remove(to, ec) || !ec)) return true;
    KMR_LOG_WARN(logger, "{} is not copied: {}", from.string(), ec ? ec.message() : std::strerror(errno));
    return false;
  }
  struct stat st {};
  std::string why;
  if (::fstat(fd, &st) != 0) why = std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) why = "not a regular file";
  else if (st.st_nlink != 1) why = "it has more than one link";
  else if (st.st_uid != owner) why = "it belongs to another user";
  else if (st.st_size > kMaxSettingsFile) why = "it is too large";
  std::string data;
  if (why.empty()) {
    char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) why = std::strerror(errno);
      if (n <= 0 || data.size() > static_cast<size_t>(kMaxSettingsFile)) break;
      data.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!why.empty()) {
    KMR_LOG_WARN(logger, "{} is not copied: {}", from.string(), why);
    return false;
  }
  auto r = platform::write_file_atomic(to, data, 0600);
  sodium_memzero(data.data(), data.size());
  if (!r.ok()) KMR_LOG_WARN(logger, "{}", r.error());
  return r.ok();
}

// Root's settings become the console user's. While the files change, the
// record of whose they are names root, who shares with no user: a user whose
// earlier push set it is never handed what is copied here. The record to
// write once the daemon runs on the copy (one still running holds the
// settings it had): the user's, when both files are theirs.
std::optional<std::pair<fs::path, uint32_t>> copy_settings_for_root(const std::optional<ConsoleUser>& user) {
  if (!user || user->uid == 0) {
    KMR_LOG_INFO(logger, "no console user: no settings are copied for root");
    return std::nullopt;
  }
  const std::string folder = marivolte::common::get_bundle_identifier();
  const fs::path from = user->home / ".config" / folder;
  const fs::path to = system_root() / "root" / ".config" / folder;
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec || ::chmod(to.c_str(), 0700) != 0) {
    KMR_LOG_WARN(logger, "cannot prepare {}: {}", to.string(), ec ? ec.message() : std::strerror(errno));
    return std::nullopt;
  }
  const fs::path record = marivolte::ipc::copy_owner::record_in(to);
  if (auto r = marivolte::ipc::copy_owner::write(0, record); !r.ok()) {
    KMR_LOG_WARN(logger, "{}: no settings are copied for root", r.error());
    return std::nullopt;
  }
  bool whole = true;
  for (const std::string& name : {app_name() + ".toml", app_name() + "2.toml"})
    whole = copy_user_file(from / name, to / name, static_cast<uid_t>(user->uid)) && whole;
  if (!whole) {
    KMR_LOG_WARN(logger, "root's settings are not all the console user's: they are shared with no user");
    return std::nullopt;
  }
  return std::pair{record, user->uid};
}

Status ensure_unit_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error("cannot create " + dir.string() + ": " + ec.message());
  return kmr_common::ok_status();
}

void remove_units_as_root(const JobsEnv& env) {
  remove_legacy_units(env);
  systemctl(env, {"disable", "--now", daemon_unit_name()});
  systemctl(env, {"--global", "disable", agent_unit_name()});
  for (const auto& p : {daemon_unit_path(), agent_unit_path()}) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) KMR_LOG_WARN(logger, "cannot remove {}: {}", p.string(), ec.message());
  }
  systemctl(env, {"daemon-reload"});
}

void run_install(JobsEnv env) {
  const std::string exe = marivolte::common::installed_exe().string();
  if (auto r = env.commands->run({"pkexec", exe, "--install-service"}); !r.ok()) {
    KMR_LOG_ERROR(logger, "run pkexec failed: {}", r.error());
    return;
  }
  std::error_code ec;
  const bool installed = fs::exists(agent_unit_path(), ec);
  KMR_LOG_INFO(logger, "Agent file {} installed: {}", agent_unit_path().string(), installed);
  if (!installed) return;
  KMR_LOG_INFO(logger, "launch server");
  // A server of an earlier version's unit still runs in this session.
  systemctl(env, {"--user", "stop", legacy_agent_unit_name()});
  systemctl(env, {"--user", "start", agent_unit_name()});
}

void run_uninstall(JobsEnv env, bool show_new_window) {
  if (env.is_root()) {
    remove_units_as_root(env);
    // The root half of a user's uninstall: the user's own process does the rest.
    if (std::getenv("PKEXEC_UID") != nullptr) return;
  } else if (auto r = env.commands->run({"pkexec", marivolte::common::installed_exe().string(), "--uninstall-service"});
             !r.ok()) {
    KMR_LOG_ERROR(logger, "run pkexec failed: {}", r.error());
    return;
  }
  std::error_code ec;
  const bool uninstalled = !fs::exists(agent_unit_path(), ec);
  KMR_LOG_INFO(logger, "Agent file {} uninstalled: {}", agent_unit_path().string(), uninstalled);
  if (!uninstalled) return;
  if (!show_new_window) {
    // The main window closes all its windows on this link.
    (void)env.send_url("close");
    env.pause(std::chrono::milliseconds(300));
  }
  if (auto r = env.set_option("stop-service", "Y"); !r.ok()) KMR_LOG_WARN(logger, "stop-service: {}", r.error());
  systemctl(env, {"--user", "stop", agent_unit_name()});
  if (show_new_window) {
    if (auto r = env.commands->start_detached({marivolte::common::installed_exe().string()}); !r.ok())
      KMR_LOG_WARN(logger, "{}", r.error());
    env.pause(std::chrono::milliseconds(300));
  }
  env.quit();
}

}  // namespace

void testing::set_system_root(std::optional<fs::path> root) { system_root_override().set(std::move(root)); }

fs::path system_root() { return system_root_override().get().value_or(fs::path("/")); }

std::optional<std::string_view> embedded_resource(std::string_view name) {
  static constexpr std::string_view kNames[] = {"agent.plist", "daemon.plist", "install.scpt", "uninstall.scpt",
                                                "update.scpt"};
  const std::string_view* texts[] = {&resources::k_agent_plist, &resources::k_daemon_plist,
                                     &resources::k_install_scpt, &resources::k_uninstall_scpt,
                                     &resources::k_update_scpt};
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return *texts[i];
  }
  return std::nullopt;
}

std::optional<std::string> embedded_resource_text(std::string_view name) {
  auto r = embedded_resource(name);
  if (!r) return std::nullopt;
  return correct_app_name(*r);
}

std::optional<std::string> main_bundle_identifier() {
  if (!marivolte::common::is_installed()) return std::nullopt;
  return std::string("com.dovrent.veltrano");
}

std::string correct_app_name(std::string_view text) {
  return marivolte::common::fill_app_identity(text, main_bundle_identifier());
}

std::string unit_stem() {
  std::string app = app_name();
  for (char& ch : app) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return app;
}
std::string daemon_unit_name() { return unit_stem() + "-service.service"; }
std::string agent_unit_name() { return unit_stem() + "-server.service"; }
fs::path daemon_unit_path() { return system_root() / "etc/systemd/system" / daemon_unit_name(); }
fs::path agent_unit_path() { return system_root() / "etc/systemd/user" / agent_unit_name(); }
// The daemon's folder is the install's, whatever the application is named.
std::string daemon_unit_text() {
  std::string s = unit_text(resources::k_service_service);
  marivolte::common::replace_all(s, "@DAEMON@", marivolte::common::installed_daemon().string());
  return s;
}
std::string agent_unit_text() { return unit_text(resources::k_server_service); }

Status write_units() {
  KMR_TRY(ensure_unit_dir(daemon_unit_path().parent_path()));
  KMR_TRY(ensure_unit_dir(agent_unit_path().parent_path()));
  KMR_TRY(platform::write_file_atomic(daemon_unit_path(), daemon_unit_text()));
  KMR_TRY(platform::write_file_atomic(agent_unit_path(), agent_unit_text()));
  KMR_LOG_INFO(logger, "[write-units] Wrote the daemon and agent units");
  return kmr_common::ok_status();
}

bool units_installed() {
  std::error_code ec;
  return fs::exists(daemon_unit_path(), ec) && fs::exists(agent_unit_path(), ec);
}

JobsEnv process_jobs_env() {
  JobsEnv env;
  env.commands = std::shared_ptr<platform::SystemCommands>(platform::make_system_commands());
  env.systemd_present = [] { return sd_booted() > 0; };
  env.is_root = [] { return ::geteuid() == 0; };
  env.console_user = []() -> std::optional<ConsoleUser> {
    const auto uid = platform::console_uid();
    if (!uid) return std::nullopt;
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(*uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr || pw.pw_dir == nullptr)
      return std::nullopt;
    return ConsoleUser{*uid, pw.pw_dir};
  };
  env.send_url = [](const std::string& link) { return marivolte::ipc::send_url_scheme(link); };
  env.set_option = [](const std::string& k, const std::string& v) { return marivolte::ipc::set_option(k, v); };
  env.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.quit = [] { platform::quit_gui(); };
  return env;
}

kmr_common::Status install_service_possible(const JobsEnv& env) {
  if (!env.systemd_present()) return make_error("systemd is not available on this machine");
  // The root part runs through pkexec's prompt: without it nothing happens.
  if (auto r = env.commands->run({"pkexec", "--version"}); !r.ok())
    return make_error("pkexec is not installed: install the package pkexec, or run `" +
                      marivolte::common::installed_exe().string() + " --install-service` as root");
  return kmr_common::ok_status();
}

bool install_service(bool prompt, JobsEnv env) {
  if (!prompt) return units_installed();
  if (!env.systemd_present()) {
    KMR_LOG_ERROR(logger, "systemd is not available on this machine");
    return false;
  }
  if (!marivolte::common::spawn_owned_thread([env = std::move(env)]() mutable { run_install(std::move(env)); }))
    KMR_LOG_ERROR(logger, "cannot start the install worker");
  return false;
}

Status install_service_as_root(JobsEnv env) {
  if (!env.systemd_present()) return make_error("systemd is not available on this machine");
  if (!env.is_root()) return make_error("--install-service must run as root");
  remove_legacy_units(env);
  KMR_TRY(write_units());
  const auto owner = copy_settings_for_root(env.console_user());
  systemctl(env, {"daemon-reload"});
  const Status trusted = root_only_path(marivolte::common::installed_daemon());
  std::string unshared;
  if (trusted.ok()) {
    const auto before = daemon_main_pid(env);
    systemctl(env, {"enable", daemon_unit_name()});
    const bool restarted = systemctl(env, {"restart", daemon_unit_name()});
    if (owner) {
      // A daemon that did not restart still holds what it read before, maybe
      // another user's push: the copy is named the user's only once a new
      // daemon process, started after the copy, runs.
      const auto after = restarted ? daemon_main_pid(env) : std::nullopt;
      const bool fresh = after && after != before;
      if (!fresh)
        unshared = "the daemon was not seen restarting on the settings copied from uid " +
                   std::to_string(owner->second) + ": the copy is shared with no user; run `" +
                   marivolte::common::installed_exe().string() + " --install-service` again once `systemctl restart " +
                   daemon_unit_name() + "` works";
      if (auto r = marivolte::ipc::copy_owner::write(fresh ? owner->second : marivolte::ipc::copy_owner::kNobody,
                                                      owner->first);
          !r.ok())
        KMR_LOG_WARN(logger, "{}", r.error());
    }
  } else {
    KMR_LOG_ERROR(logger, "the daemon is not enabled: {}", trusted.error());
  }
  systemctl(env, {"--global", "enable", agent_unit_name()});
  if (!units_installed()) return make_error("the units are not in place after the install");
  if (!trusted.ok()) return make_error("the daemon is not enabled: " + trusted.error());
  if (!unshared.empty()) return make_error(unshared);
  return kmr_common::ok_status();
}

bool uninstall_service(bool show_new_window, bool sync, JobsEnv env) {
  if (!units_installed()) return false;
  if (sync) {
    run_uninstall(std::move(env), show_new_window);
    return true;
  }
  if (!marivolte::common::spawn_owned_thread(
          [env = std::move(env), show_new_window]() mutable { run_uninstall(std::move(env), show_new_window); })) {
    KMR_LOG_ERROR(logger, "cannot start the uninstall worker");
    return false;
  }
  return true;
}

}  // namespace marivolte::root_service
