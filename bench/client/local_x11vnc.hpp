// x11vnc on an X display, the reference server of the glass-to-glass bench:
// stock settings (or the extra flags given, for a tuned pair), listening on
// 127.0.0.1 only, without a password, shared, for as long as it runs.
//
// start() runs /usr/bin/x11vnc on a free loopback port with its output in a
// temporary log file and returns once the log reports the port it listens on.
// The destructor stops the process (SIGTERM, then SIGKILL if it lingers),
// waits for it and removes the log. Single-threaded use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace bench_client {

class LocalX11vnc {
 public:
  static kmr_common::Result<std::unique_ptr<LocalX11vnc>> start(const std::string& display,
                                                                 std::chrono::milliseconds timeout,
                                                                 const std::vector<std::string>& extra = {});
  ~LocalX11vnc();
  LocalX11vnc(const LocalX11vnc&) = delete;
  LocalX11vnc& operator=(const LocalX11vnc&) = delete;

  uint16_t port() const { return port_; }

 private:
  LocalX11vnc(pid_t pid, std::string log) : pid_(pid), log_(std::move(log)) {}
  pid_t pid_ = -1;
  std::string log_;
  uint16_t port_ = 0;
};

}  // namespace bench_client
