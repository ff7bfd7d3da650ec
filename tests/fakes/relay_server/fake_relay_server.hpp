// A relay server for tests, on loopback: key exchange on every accept (as
// the rendezvous fake does), then the first frame must be a RequestRelay.
// Two connections with the same uuid are paired and their bytes spliced both
// ways until either side closes.
//
// Lifecycle: start() binds 127.0.0.1 on a free port and runs on its own
// thread; stop() or the destructor joins it. Methods may be called from any
// thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/rendezvous.hpp"
#include "tests/fakes/rendezvous_server/server_kx.hpp"

namespace veltrano::fakes {

class FakeRelayServer {
 public:
  static kmr_common::Result<std::unique_ptr<FakeRelayServer>> start();
  ~FakeRelayServer();
  void stop();

  uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string key_base64() const { return keys_.public_key_base64(); }
  void set_kx_script(KxScript s);

  std::vector<kmr::RequestRelay> requests() const;
  size_t paired() const;
  bool wait_until_paired(size_t n, std::chrono::milliseconds max = std::chrono::milliseconds(10000)) const;

 private:
  struct Impl;
  FakeRelayServer();
  ServerKeys keys_;
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrano::fakes
