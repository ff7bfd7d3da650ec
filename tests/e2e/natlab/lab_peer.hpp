// The controlling side of the NAT lab, over the client library: this
// process's own NAT type test against the rendezvous server, then
// Client::start by device id, and a login over the sealed stream (the
// server's greeting, the LoginRequest, its answer).
//
// Process-wide: both read and write this process's settings (HOME). They
// run their own io_context and block; call them from one thread at a time.
#pragma once

#include <cstdint>
#include <string>

#include "kmr_common/base/result.hpp"

namespace marivolte::natlab {

struct PeerOptions {
  std::string rendezvous;  // host:port
  std::string key;         // the rendezvous server's key
  std::string device_id;
  std::string password;
  bool udp_punch = false;  // the UDP kind alone; else the TCP kind alone
  std::string webrtc_ice;  // not empty: WebRTC alone, with this ICE server URL
};

struct PeerRun {
  std::string leg;  // "TCP", "UDP", "Relay", "WebRTC", ...
  bool direct = false;
  bool keyed = false;
  uint64_t connect_ms = 0;  // Client::start
  std::string login;        // "ok", or what the server answered instead
};

// Points this process at the rendezvous server and sets the punch options.
void configure_peer(const PeerOptions& o);
// The NAT type test of the program (stored in the settings): 1 or 2.
kmr_common::Result<int32_t> run_nat_test();
kmr_common::Result<PeerRun> connect_and_login(const PeerOptions& o);

}  // namespace marivolte::natlab
