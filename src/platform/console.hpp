// Console service of the platform layer: who sits at the machine.
//
// The console user is the user of the active graphical session; uid 0 stands
// for the login window (nobody logged in, or a greeter showing). The Linux
// backend asks logind for seat0's active session and its user; where logind
// gives no answer it takes the owner of the active virtual terminal, and says
// so once in the log. The owner of /dev/console is never used: it is root on
// Linux whoever is logged in.
//
// Stateless: every call asks the system again. Calls may block briefly on
// files under /run and /sys; any thread may call them at the same time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// `flag` "-l": the console user's name; "-n": their uid in decimal. The
// empty text when there is no console user or the flag is neither.
std::string console_owner(std::string_view flag);

// True when the console belongs to root (the login window is showing).
bool console_is_root();

}  // namespace platform
