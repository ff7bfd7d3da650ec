// A process a test starts dies with the test process, also when that one
// crashes or is killed by the runner's time-out, so no server, X screen or
// port outlives the test that wanted it.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace marivolte::testing {

// Taken in the parent just before fork. The kernel signals the child when the
// forking thread ends, not the process: a child forked off the main thread
// would die with a short-lived worker, so it is left as before.
struct ParentWatch {
  pid_t parent = ::getpid();
  bool main_thread = ::gettid() == ::getpid();
};

// In the child after fork, after any change of uid (which clears the setting)
// and before exec. Async-signal-safe.
inline void die_with_parent(const ParentWatch& w) {
  if (!w.main_thread) return;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != w.parent) ::_exit(125);  // the parent went before the setting took
}

}  // namespace marivolte::testing
