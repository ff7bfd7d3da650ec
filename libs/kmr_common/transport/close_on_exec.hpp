// Asio opens and accepts sockets without close-on-exec. Every program a
// process starts closes what it should not hold in the child already; this
// mark is the second guard, for a start that does not.
#pragma once

#include <fcntl.h>

namespace kmr_common {

inline void close_on_exec(int fd) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace kmr_common
