// Runs a function in a forked child as uid/gid 65534 (or another), for tests (which run as
// root) of what another local user can and cannot do. The child leaves with
// _Exit, so it runs no destructors of the parent's objects.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

namespace marivolte::testing {

// The child's exit status: f's result, 100 when dropping to `uid` failed, -1
// when the child did not exit normally.
inline int run_as(uid_t uid, const std::function<int()>& f) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) std::_Exit(100);
    std::_Exit(f());
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int run_as_nobody(const std::function<int()>& f) { return run_as(65534, f); }

}  // namespace marivolte::testing
