// coturn answering STUN only, on one loopback address, for tests.
//
// The server runs as a child process that dies with the test process and is
// stopped and reaped with the object. Nothing here waits for it to bind:
// STUN clients repeat their requests.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "kmr_common/base/result.hpp"

namespace veltrano::fakes {

class StunServer {
 public:
  // `ip` is "127.0.0.1" or "::1"; port 0 picks a free UDP port there.
  static kmr_common::Result<std::unique_ptr<StunServer>> start(const std::string& ip, uint16_t port = 0);
  ~StunServer();
  StunServer(const StunServer&) = delete;
  StunServer& operator=(const StunServer&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:3478" or "[::1]:3478".
  std::string host_port() const;
  // The same as an ICE server URL: "stun:" + host_port().
  std::string url() const { return "stun:" + host_port(); }

 private:
  StunServer(std::string ip, uint16_t port, pid_t pid) : ip_(std::move(ip)), port_(port), pid_(pid) {}
  std::string ip_;
  uint16_t port_;
  pid_t pid_;
};

}  // namespace veltrano::fakes
