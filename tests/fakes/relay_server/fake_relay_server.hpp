// A relay server for tests, on loopback, doing what a relay server does: no
// key exchange; the first frame of each connection must be a RequestRelay
// whose licence_key is the relay's key (any other first frame, or a wrong
// key, closes the connection). Two connections with the same uuid are paired
// and their bytes spliced both ways, untouched, until either side closes.
//
// Lifecycle: start() binds 127.0.0.1 (or the given address) on a free port and runs on its own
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
  // With a given key: a deployment's relay shares its rendezvous server's key.
  static kmr_common::Result<std::unique_ptr<FakeRelayServer>> start(ServerKeys keys);
  // On `ip` instead of loopback (a lab network's address).
  static kmr_common::Result<std::unique_ptr<FakeRelayServer>> start(ServerKeys keys, const std::string& ip);
  ~FakeRelayServer();
  void stop();

  uint16_t port() const { return port_; }
  std::string address() const { return ip_ + ":" + std::to_string(port_); }
  // The key the relay checks every RequestRelay's licence_key against.
  std::string key_base64() const { return keys_.public_key_base64(); }

  // The RequestRelay of every connection, accepted or refused.
  std::vector<kmr::RequestRelay> requests() const;
  size_t paired() const;
  bool wait_until_paired(size_t n, std::chrono::milliseconds max = std::chrono::milliseconds(10000)) const;
  // Everything spliced so far, in both directions, as the relay saw it.
  std::string spliced() const;

 private:
  struct Impl;
  explicit FakeRelayServer(ServerKeys keys);
  ServerKeys keys_;
  std::string ip_ = "127.0.0.1";
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrano::fakes
