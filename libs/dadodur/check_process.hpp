// Starting the hardware check child: this executable again with the single
// argument --check-dadodur-config, at most once per process, while
// "enable-dadodur" is on and no configuration has been received. A background
// thread polls the child once per round for 30 rounds, then kills it if it is
// still running; the result arrives only over IPC.
//
// A child whose exit status has been collected is never signalled again: its
// pid may already belong to another process.
//
// The launcher's thread is owned by the process-wide launcher; at exit the
// launcher stops the rounds, kills and reaps a running child, and joins.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace dadodur {

inline constexpr const char* kCheckArg = "--check-dadodur-config";
inline constexpr int kCheckRounds = 30;

struct ChildOps {
  std::function<std::optional<pid_t>(const std::string& exe)> spawn;  // default: posix_spawn(exe, kCheckArg)
  std::function<bool(pid_t)> wait_round;  // default: sleep 1 s; false ends the rounds early
  std::function<void()> settle;                                        // default: sleep 30 ms after the kill
  std::function<int(pid_t, int)> kill;                                 // default: ::kill
};
ChildOps default_child_ops();

// The path of the running executable, if it still exists.
std::optional<std::string> current_exe();

// The whole watch of one child, on the calling thread.
void run_check_child(const std::string& exe, const ChildOps& ops);

// The process-wide entry (server start, Data::CheckDadodur, the UI's check).
void start_check_process();

}  // namespace dadodur
