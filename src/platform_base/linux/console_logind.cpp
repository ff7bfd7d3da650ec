#include <pwd.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "kmr_common/log/log.hpp"
#include "kmr_common/base/locked.hpp"
#include "platform_base/console.hpp"

namespace platform {

namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::platform_base::linux"};

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using SdText = std::unique_ptr<char, FreeDeleter>;

// seat0's active session and its user; a greeter counts as the login window.
std::optional<uint32_t> logind_console_uid(std::string& why) {
  char* raw = nullptr;
  int r = sd_seat_get_active("seat0", &raw, nullptr);
  SdText session(raw);
  if (r < 0 || !session) {
    why = "no active session on seat0 (" + std::string(std::strerror(-r)) + ")";
    return std::nullopt;
  }
  uid_t uid = 0;
  if ((r = sd_session_get_uid(session.get(), &uid)) < 0) {
    why = "no user for session " + std::string(session.get()) + " (" + std::strerror(-r) + ")";
    return std::nullopt;
  }
  char* cls_raw = nullptr;
  if (sd_session_get_class(session.get(), &cls_raw) >= 0) {
    SdText cls(cls_raw);
    if (std::string_view(cls.get()) == "greeter") return 0;
  }
  return static_cast<uint32_t>(uid);
}

// The owner of the active virtual terminal: login chowns it to the user.
std::optional<uint32_t> active_vt_owner() {
  std::ifstream in("/sys/class/tty/tty0/active");
  std::string tty;
  if (!(in >> tty) || tty.empty() || tty.find('/') != std::string::npos) return std::nullopt;
  struct stat st {};
  if (::stat(("/dev/" + tty).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  return static_cast<uint32_t>(st.st_uid);
}

std::string user_name(uint32_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == ERANGE &&
         buf.size() < (size_t{1} << 20))
    buf.resize(buf.size() * 2);
  return found && found->pw_name ? std::string(found->pw_name) : std::string();
}

}  // namespace

namespace {
kmr_common::Locked<std::optional<std::optional<uint32_t>>>& console_override() {
  static kmr_common::Locked<std::optional<std::optional<uint32_t>>> o;
  return o;
}
}  // namespace

void testing::set_console_uid(std::optional<std::optional<uint32_t>> uid) { console_override().set(uid); }

std::optional<uint32_t> console_uid_from(std::optional<uint32_t> logind, std::optional<uint32_t> vt_owner,
                                         uint32_t own_uid) {
  if (logind) return logind;
  if (vt_owner && *vt_owner != 0) return vt_owner;
  if (own_uid != 0) return own_uid;
  return vt_owner;
}

std::optional<uint32_t> machine_console_uid() {
  if (auto uid = console_override().get()) return *uid;
  std::string why;
  const auto logind = logind_console_uid(why);
  if (logind) return logind;
  return console_uid_from(logind, active_vt_owner(), 0);
}

std::optional<uint32_t> console_uid() {
  if (auto uid = console_override().get()) return *uid;
  std::string why;
  const auto logind = logind_console_uid(why);
  if (logind) return logind;
  const auto vt = active_vt_owner();
  const uint32_t me = static_cast<uint32_t>(::geteuid());
  const auto uid = console_uid_from(logind, vt, me);
  static std::once_flag said;
  std::call_once(said, [&] {
    if (vt && *vt != 0) {
      KMR_LOG_INFO(logger, "logind gives no console user: {}; using the owner of the active virtual terminal", why);
    } else if (me != 0) {
      KMR_LOG_INFO(logger, "No graphical login on this machine ({}; no virtual terminal of a user): this process's "
                   "own user {} is the console user", why, me);
    } else if (vt) {
      KMR_LOG_INFO(logger, "No graphical login on this machine ({}; the active virtual terminal is root's): "
                   "waiting for a user to log in before starting the connection manager", why);
    } else {
      KMR_LOG_INFO(logger, "logind gives no console user: {}; no active virtual terminal either", why);
    }
  });
  return uid;
}

std::string console_owner(std::string_view flag) {
  if (flag != "-l" && flag != "-n") return {};
  auto uid = console_uid();
  if (!uid) return {};
  return flag == "-n" ? std::to_string(*uid) : user_name(*uid);
}

bool console_is_root() { return console_owner("-n") == "0"; }

}  // namespace platform
