// coturn on one loopback address, for tests: STUN only, or also TURN for one
// long-term user (relaying between loopback peers).
//
// The server runs as a child process, stopped and reaped with the object.
// start() returns once the server answers a STUN Binding request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "kmr_common/base/result.hpp"
#include "tests/fakes/transport/scripted_proxy.hpp"

namespace veltrano::fakes {

class StunServer {
 public:
  // `ip` is "127.0.0.1" or "::1"; port 0 picks a free UDP port there.
  static kmr_common::Result<std::unique_ptr<StunServer>> start(const std::string& ip, uint16_t port = 0);
  // STUN and TURN; `password` must not contain ":" (coturn's --user form).
  static kmr_common::Result<std::unique_ptr<StunServer>> start_turn(const std::string& ip, const std::string& user,
                                                                    const std::string& password);

  uint16_t port() const { return port_; }
  // "127.0.0.1:3478" or "[::1]:3478".
  std::string host_port() const;
  // The same as an ICE server URL: "stun:" + host_port().
  std::string url() const { return "stun:" + host_port(); }

 private:
  StunServer(std::string ip, uint16_t port, kmr_fakes::ChildProcess child)
      : ip_(std::move(ip)), port_(port), child_(std::move(child)) {}
  std::string ip_;
  uint16_t port_;
  kmr_fakes::ChildProcess child_;
};

// A test suite's one STUN server on 127.0.0.1, started by its first test (a
// failure in SetUpTestSuite would only show as skipped tests); stop() it from
// TearDownTestSuite.
class SuiteStun {
 public:
  kmr_common::Status start() {
    if (server_) return {};
    auto s = StunServer::start("127.0.0.1");
    if (!s.ok()) return s.error_value();
    server_ = std::move(s).value();
    return {};
  }
  void stop() { server_.reset(); }
  const StunServer* operator->() const { return server_.get(); }

 private:
  std::unique_ptr<StunServer> server_;
};

}  // namespace veltrano::fakes
