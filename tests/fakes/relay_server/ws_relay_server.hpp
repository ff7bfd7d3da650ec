// A relay server for tests in WebSocket mode, on loopback: no key exchange,
// the first WebSocket message of a connection must be a RequestRelay, and
// two connections with the same uuid are paired and their messages passed
// on both ways until either side closes.
//
// address() is the TCP target whose WebSocket URL is this listener (its
// port minus 2). Lifecycle: start() runs it on its own thread; stop() or the
// destructor joins it. Any thread may call the methods.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/rendezvous.hpp"

namespace veltrano::fakes {

class FakeWsRelayServer {
 public:
  static kmr_common::Result<std::unique_ptr<FakeWsRelayServer>> start();
  ~FakeWsRelayServer();
  void stop();

  std::string address() const;
  std::vector<kmr::RequestRelay> requests() const;
  bool wait_until_paired(size_t n, std::chrono::milliseconds max = std::chrono::milliseconds(10000)) const;

 private:
  struct Impl;
  FakeWsRelayServer();
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrano::fakes
