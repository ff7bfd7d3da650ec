// Console service of the platform layer: who sits at the machine.
//
// The console user is the user of the active graphical session; uid 0 stands
// for the login window (nobody logged in, or a greeter showing). The Linux
// backend asks logind for seat0's active session and its user; where logind
// gives no answer it takes the owner of the active virtual terminal, and says
// so once in the log. The owner of /dev/console is never used: it is root on
// Linux whoever is logged in.
//
// Graphical sessions and the lock state come from logind as well (the lock
// state over D-Bus, the session's LockedHint); run_as_user starts this
// executable under another user's ids, groups and home.
//
// Stateless: every call asks the system again. Calls may block briefly on
// files under /run and /sys, or on the system bus; any thread may call them
// at the same time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace platform {

// The console user's uid, or nothing when no answer can be had.
std::optional<uint32_t> console_uid();

// The rule behind console_uid(), from what the machine says. `logind`:
// seat0's active session's user (0 for a greeter), nothing without one;
// `vt_owner`: the active virtual terminal's owner, nothing when unknown. With
// neither naming a user other than root the machine has no graphical login
// (a headless box with an Xvfb screen): a process that does not run as root
// (`own_uid`) is then its own console user; root keeps the answer it had (0
// while the terminal is root's: it waits for a login).
std::optional<uint32_t> console_uid_from(std::optional<uint32_t> logind, std::optional<uint32_t> vt_owner,
                                         uint32_t own_uid);

// The console user as root sees it: logind's, else the active terminal's
// owner, never a process's own uid. Nothing (or 0) on a machine without a
// login: the root daemon shares its settings copy with nobody but root then.
// Logs nothing.
std::optional<uint32_t> machine_console_uid();

// `flag` "-l": the console user's name; "-n": their uid in decimal. The
// empty text when there is no console user or the flag is neither.
std::string console_owner(std::string_view flag);

// True when the console belongs to root (the login window is showing).
bool console_is_root();

// One login session as logind lists it.
struct LoginSession {
  uint32_t uid = 0;
  std::string type;  // "x11", "wayland", "tty", ...
  std::string cls;   // "user", "greeter", ...
};
// The users with a graphical user session, plus the console user, ascending
// and each once; [0] when there is nobody.
std::vector<uint32_t> gui_session_uids(const std::vector<LoginSession>& sessions, std::optional<uint32_t> console);
std::vector<uint32_t> gui_session_uids();
std::vector<LoginSession> login_sessions();

// The LockedHint of a logind session (its id); `bus_address` empty: the system bus.
kmr_common::Result<bool> session_locked_hint(const std::string& session, const std::string& bus_address = {});
// The console session's LockedHint; on failure "Failed to query logind for
// the lock state: " is logged and the answer is false.
bool is_screen_locked(const std::string& bus_address = {});

// The one launcher of a program as another user: starts `exe` with `args`
// under the user's ids, groups and home. The child starts fresh, as the
// user's own login would: a session of its own without a controlling
// terminal, /dev/null on 0 to 2 (its log takes its output), no other
// descriptor and no signal setting of this process, and an environment made
// for the user (HOME, USER, LOGNAME, SHELL, PATH, XDG_RUNTIME_DIR, the
// display of the user's session with its XAUTHORITY, the locale and the log
// filter), none of this process's own. The caller owns the child.
kmr_common::Result<pid_t> run_as_user(uid_t uid, const std::string& exe, const std::vector<std::string>& args);
// This executable, as the console user; an error when there is none (or it is the login window).
kmr_common::Result<pid_t> run_as_console_user(const std::vector<std::string>& args);

namespace testing {
// Makes console_uid() answer `uid` in this process; nothing: ask the system again.
void set_console_uid(std::optional<std::optional<uint32_t>> uid);
// Makes run_as_console_user start `exe` (a copy of this executable the user
// can reach) in place of this executable; nothing: this executable again.
void set_own_exe(std::optional<std::string> exe);
}  // namespace testing

}  // namespace platform
