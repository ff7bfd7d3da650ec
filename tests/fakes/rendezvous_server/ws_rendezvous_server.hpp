// A rendezvous server for tests in WebSocket mode, on loopback: frames are
// WebSocket binary messages and there is no key exchange, as with a real
// server's WebSocket listener. RegisterPk is answered with OK (keep-alive
// 30 s), RegisterPeer with request_pk unset, an empty frame (heartbeat) with
// an empty frame; every record is kept. push() sends a request to the
// connection that sent RegisterPk last.
//
// address() is the TCP target whose WebSocket URL is this listener (the
// listener's port minus 2), so the device's own address mapping is what
// reaches it. Lifecycle: start() runs it on its own thread; stop() or the
// destructor closes everything and joins. Any thread may call the methods.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/rendezvous.hpp"

namespace veltrano::fakes {

class FakeWsRendezvousServer {
 public:
  static kmr_common::Result<std::unique_ptr<FakeWsRendezvousServer>> start();
  ~FakeWsRendezvousServer();
  void stop();

  std::string address() const;

  // False when nobody registered a key yet.
  bool push(const kmr::RendezvousMessage& m);
  std::vector<kmr::RendezvousMessage> received() const;
  bool wait_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds max = std::chrono::milliseconds(10000)) const;

 private:
  struct Impl;
  FakeWsRendezvousServer();
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrano::fakes
