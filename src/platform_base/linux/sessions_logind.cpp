// Graphical sessions, the lock state and starting a process as another user.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "kmr_common/base/locked.hpp"
#include "kmr_common/log/log.hpp"
#include "platform_base/console.hpp"
#include "platform_base/linux/logind_bus.hpp"

extern char** environ;

namespace platform {

namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::platform_base::linux"};

using kmr_common::make_error;
using kmr_common::Result;

std::string take_text(char* raw) {
  std::string s = raw != nullptr ? raw : "";
  std::free(raw);
  return s;
}

struct Account {
  std::string name;
  std::string home;
  std::string shell;
  gid_t gid = 0;
};

std::optional<Account> account_of(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return Account{pw.pw_name ? pw.pw_name : "", pw.pw_dir ? pw.pw_dir : "/", pw.pw_shell ? pw.pw_shell : "",
                 pw.pw_gid};
}

// An entry of `uid`'s own of that type at an absolute path, not reached
// through a link.
bool owned_by(const std::string& path, uid_t uid, mode_t type) {
  struct stat st {};
  return path.starts_with('/') && ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == uid;
}

// The X display of the user's graphical logind session, if it has one.
std::string session_display(uid_t uid) {
  char* session = nullptr;
  if (sd_uid_get_display(uid, &session) < 0) return {};
  const std::string id = take_text(session);
  char* display = nullptr;
  if (sd_session_get_display(id.c_str(), &display) < 0) return {};
  return take_text(display);
}

// What the user's own login would set, and the display of the user's
// session. Of this process's environment only the locale, the log filter and
// the names of the display and the compositor are taken, and an authority
// file only when it is the user's.
std::vector<std::string> user_environment(uid_t uid, const Account& a) {
  std::vector<std::string> env{"HOME=" + a.home, "USER=" + a.name, "LOGNAME=" + a.name,
                               "SHELL=" + (a.shell.empty() ? std::string("/bin/sh") : a.shell),
                               "PATH=/usr/local/bin:/usr/bin:/bin"};
  const auto mine = [](const char* name) -> std::string {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  const std::string runtime = "/run/user/" + std::to_string(uid);
  const bool has_runtime = owned_by(runtime, uid, S_IFDIR);
  if (has_runtime) env.push_back("XDG_RUNTIME_DIR=" + runtime);
  std::string display = session_display(uid);
  if (display.empty()) display = mine("DISPLAY");
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  if (has_runtime) {
    std::string wayland = mine("WAYLAND_DISPLAY");
    if (wayland.empty() || wayland.find('/') != std::string::npos) wayland = "wayland-0";
    if (owned_by(runtime + "/" + wayland, uid, S_IFSOCK)) env.push_back("WAYLAND_DISPLAY=" + wayland);
  }
  for (const std::string& file : {mine("XAUTHORITY"), has_runtime ? runtime + "/gdm/Xauthority" : std::string(),
                                  a.home + "/.Xauthority"}) {
    if (owned_by(file, uid, S_IFREG)) {
      env.push_back("XAUTHORITY=" + file);
      break;
    }
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view kv(*e);
    if (kv.starts_with("LANG=") || kv.starts_with("LANGUAGE=") || kv.starts_with("LC_") ||
        kv.starts_with("VELTRANO_LOG="))
      env.emplace_back(kv);
  }
  return env;
}

bool is_graphical(const LoginSession& s) {
  return s.cls == "user" && (s.type == "x11" || s.type == "wayland" || s.type == "mir");
}

}  // namespace

std::vector<uint32_t> gui_session_uids(const std::vector<LoginSession>& sessions, std::optional<uint32_t> console) {
  std::vector<uint32_t> uids;
  for (const auto& s : sessions) {
    if (is_graphical(s)) uids.push_back(s.uid);
  }
  if (console) uids.push_back(*console);
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  if (uids.empty()) uids.push_back(0);
  return uids;
}

std::vector<LoginSession> login_sessions() {
  char** ids = nullptr;
  const int n = sd_get_sessions(&ids);
  std::vector<LoginSession> out;
  for (int i = 0; i < n && ids != nullptr; ++i) {
    LoginSession s;
    uid_t uid = 0;
    char* type = nullptr;
    char* cls = nullptr;
    const bool known = sd_session_get_uid(ids[i], &uid) >= 0;
    if (sd_session_get_type(ids[i], &type) >= 0) s.type = take_text(type);
    if (sd_session_get_class(ids[i], &cls) >= 0) s.cls = take_text(cls);
    s.uid = static_cast<uint32_t>(uid);
    if (known) out.push_back(std::move(s));
    std::free(ids[i]);
  }
  std::free(ids);
  return out;
}

std::vector<uint32_t> gui_session_uids() { return gui_session_uids(login_sessions(), console_uid()); }

Result<bool> session_locked_hint(const std::string& session, const std::string& bus_address) {
  auto opened = platform::logind::open_bus(bus_address);
  if (!opened.ok()) return make_error("cannot reach the system bus (" + opened.error() + ")");
  sd_bus* bus = opened->get();
  int r = 0;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::string failure;
  int locked = 0;
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "GetSession", &err, &reply, "s", session.c_str());
  const char* path = nullptr;
  if (r < 0 || (r = sd_bus_message_read(reply, "o", &path)) < 0) {
    failure = err.message != nullptr ? err.message : std::strerror(-r);
  } else {
    const std::string object = path;
    sd_bus_error_free(&err);
    r = sd_bus_get_property_trivial(bus, "org.freedesktop.login1", object.c_str(), "org.freedesktop.login1.Session",
                                    "LockedHint", &err, 'b', &locked);
    if (r < 0) failure = err.message != nullptr ? err.message : std::strerror(-r);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  if (!failure.empty()) return make_error("session " + session + ": " + failure);
  return locked != 0;
}

bool is_screen_locked(const std::string& bus_address) {
  char* raw = nullptr;
  const int r = sd_seat_get_active("seat0", &raw, nullptr);
  const std::string session = take_text(raw);
  Result<bool> locked = r < 0 || session.empty()
                            ? Result<bool>(make_error("no active session on seat0"))
                            : session_locked_hint(session, bus_address);
  if (!locked.ok()) {
    KMR_LOG_ERROR(logger, "Failed to query logind for the lock state: {}", locked.error());
    return false;
  }
  return *locked;
}

Result<pid_t> run_as_user(uid_t uid, const std::string& exe, const std::vector<std::string>& args) {
  const auto account = account_of(uid);
  if (!account) return make_error("no user record for uid " + std::to_string(uid));
  // Everything that allocates happens before the fork: the caller may have
  // many threads, and the child may only make system calls until it execs.
  int count = 64;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  if (::getgrouplist(account->name.c_str(), account->gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(count));
    if (::getgrouplist(account->name.c_str(), account->gid, groups.data(), &count) < 0) {
      return make_error("cannot read the groups of " + account->name);
    }
  }
  groups.resize(static_cast<size_t>(count));
  std::vector<std::string> env_text = user_environment(uid, *account);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{exe};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const gid_t gid = account->gid;
  const char* home = account->home.c_str();
  const int max_fd = static_cast<int>(std::clamp<long>(::sysconf(_SC_OPEN_MAX), 256, 65536));
  const pid_t pid = ::fork();
  if (pid < 0) return make_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // The child starts fresh: none of this process's sockets, files or
    // signal settings reach the other user, whether close-on-exec or not.
    if (::close_range(3, ~0U, 0) != 0) {
      for (int fd = 3; fd < max_fd; ++fd) ::close(fd);
    }
    // No terminal of this process: a terminal the child could reach would
    // let it type into the shell that started us (TIOCSTI) or write into
    // its output.
    if (::setsid() < 0) ::_exit(127);
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0) ::_exit(127);
    for (int fd = 0; fd <= 2; ++fd) {
      if (fd != null && ::dup2(null, fd) != fd) ::_exit(127);
    }
    if (null > 2) ::close(null);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(127);
    if (::chdir(home) != 0 && ::chdir("/") != 0) ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

namespace {
kmr_common::Locked<std::optional<std::string>>& own_exe_override() {
  static kmr_common::Locked<std::optional<std::string>> o;
  return o;
}
}  // namespace

void testing::set_own_exe(std::optional<std::string> exe) { own_exe_override().set(std::move(exe)); }

Result<pid_t> run_as_console_user(const std::vector<std::string>& args) {
  const auto uid = console_uid();
  if (!uid || *uid == 0) return make_error("no console user to start " + (args.empty() ? std::string("it") : args[0]) + " for");
  std::optional<std::string> exe = own_exe_override().get();
  if (!exe) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return make_error("the path of this executable is unknown");
    exe = self.string();
  }
  return run_as_user(static_cast<uid_t>(*uid), *exe, args);
}

}  // namespace platform
