// SIGSTOP only asks: kill() returns while the process may still run on
// another core for a moment, long enough to answer one more request. Tests
// that need it frozen wait until every thread of it is seen stopped.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/eventually.hpp"
#include "tests/support/read_file.hpp"

namespace marivolte::testing {

inline bool all_threads_stopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = read_file(t.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  return any && !ec;
}

// True once `pid` is stopped (false if the signal could not be sent).
inline bool stop_process(pid_t pid) {
  return ::kill(pid, SIGSTOP) == 0 && eventually([&] { return all_threads_stopped(pid); });
}

}  // namespace marivolte::testing
