// A private sshd on 127.0.0.1 for the scp reference of the transfer bench.
//
// start() makes a temporary folder with a host key and a client key, runs
// /usr/sbin/sshd in the foreground on a free loopback port in a mount
// namespace of its own (a fresh /run for its privilege-separation folder, so
// the machine's /run is never touched) and returns once sshd reports that it
// listens. The destructor stops sshd and removes the folder. Needs root (the
// mount namespace and the login) and the openssh packages; start() says why
// when it cannot run. Single-threaded use.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace bench_fs {

class LocalSshd {
 public:
  static kmr_common::Result<LocalSshd> start();
  LocalSshd(LocalSshd&& o) noexcept;
  LocalSshd& operator=(LocalSshd&&) = delete;
  ~LocalSshd();

  // Copies `from` to `to` on this machine through sshd with scp's defaults.
  kmr_common::Status scp(const std::filesystem::path& from, const std::filesystem::path& to) const;
  // CPU time of sshd and of every session it has ended (its per-connection
  // process and the sftp-server beneath it), once no session is left
  // (waits up to 10 s for the last one to be reaped).
  double cpu_ms_after_sessions() const;

 private:
  LocalSshd(std::filesystem::path dir, pid_t pid, uint16_t port, FILE* log)
      : dir_(std::move(dir)), pid_(pid), port_(port), log_(log) {}
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  FILE* log_ = nullptr;  // sshd's stderr
};

// Runs a program (absolute path) with its arguments and waits; success when it exits with 0.
kmr_common::Status run_program(const std::vector<std::string>& argv);

}  // namespace bench_fs
