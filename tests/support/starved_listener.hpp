// An accept loop out of descriptors, in a child process of its own (the
// descriptor limit is the process's): the child runs the listener, and once
// it listens and a peer of this process holds a connection, it is left not
// one descriptor, so every accept fails until the timers stop the runtime.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <functional>
#include <string>

#include "kmr_common/log/log.hpp"
#include "tests/support/stopping_timers.hpp"

namespace marivolte::testing {

struct StarvedReport {
  std::string text;  // the pauses in ms, then "lines=" and how often the line was logged
  int exit_code = -1;
};

// `serve` (in the child) runs the listener on `ctx` with `timers` (stopping
// after 12 pauses) and calls `starve` once it listens; `hold` (here) connects
// and keeps the connection until the report is read, false when it cannot.
inline StarvedReport accept_out_of_descriptors(
    const std::function<void(boost::asio::io_context& ctx, StoppingTimers& timers,
                             const std::function<void()>& starve)>& serve,
    const std::string& line, const std::function<bool()>& hold) {
  int report[2], ready[2], go[2];
  if (::pipe(report) != 0 || ::pipe(ready) != 0 || ::pipe(go) != 0) return {"pipe failed", -1};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    ::close(ready[0]);
    ::close(go[1]);
    kmr_common::log::ScopedCapture logs;
    boost::asio::io_context ctx;
    StoppingTimers timers(ctx, 12);
    serve(ctx, timers, [&] {
      (void)!::write(ready[1], "r", 1);
      char held;
      if (::read(go[0], &held, 1) != 1) std::_Exit(4);
      // Not one descriptor left for an accepted connection.
      const int next_fd = ::dup(0);
      ::close(next_fd);
      rlimit lim{static_cast<rlim_t>(next_fd), static_cast<rlim_t>(next_fd)};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(3);
    });
    std::string out;
    for (uint64_t w : timers.waits) out += std::to_string(w) + " ";
    out += "lines=" + std::to_string(logs.count(line));
    (void)!::write(report[1], out.data(), out.size());
    std::_Exit(0);
  }
  ::close(report[1]);
  ::close(ready[1]);
  ::close(go[0]);
  StarvedReport r;
  char c = 0;
  const bool listening = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (listening && hold()) {
    (void)!::write(go[1], "g", 1);
    char buf[256];
    for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) r.text.append(buf, static_cast<size_t>(n));
  } else {
    r.text = listening ? "the peer could not connect" : "the child never listened";
    ::kill(child, SIGKILL);
  }
  ::close(go[1]);
  ::close(report[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

}  // namespace marivolte::testing
