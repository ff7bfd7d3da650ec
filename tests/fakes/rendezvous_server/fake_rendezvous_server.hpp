// A scriptable rendezvous server for tests, on loopback.
//
// It listens (on loopback, or a given address) on TCP and UDP at port P and on TCP at P-1 (the NAT test's
// second port). Every TCP accept starts with the server key exchange (the
// device's option "key" is key_base64()); a scripted fault reproduces each
// way a server can get it wrong. After it, frames are handled as the real
// server would: TestNatRequest gets the source port seen (plus a scripted
// offset on P-1), HttpProxyRequest goes to the HTTP handler, RegisterPk gets
// the scripted answer (UUID_MISMATCH for an id registered from another
// uuid), an empty frame (heartbeat) an empty frame; everything
// else is recorded. Over UDP, RegisterPeer and RegisterPk get the scripted
// answers. push() sends a request (PunchHole, FetchLocalAddr, RequestRelay,
// IceCandidate, ...) to the last registered peer; its answers are recorded.
// Between a requester and the devices, kept by the ID they registered with,
// the server brokers as a rendezvous server does (broker.hpp): punch-hole
// and relay requests go to the device they name (an unknown ID gets
// ID_NOT_EXIST), its answers back to the requester with its key vouched
// for, and the ICE candidates of a WebRTC attempt between its two sides.
// Pushing an empty record over TCP sends a heartbeat (an empty frame); its
// echo is recorded as an empty raw frame and not answered.
//
// Lifecycle: start() binds and runs the server on its own thread; stop() (or
// the destructor) closes every socket and joins the thread. Every method may
// be called from the test's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "tests/fakes/rendezvous_server/server_kx.hpp"
#include "tests/fakes/rendezvous_server/session_answers.hpp"

namespace veltrano::fakes {

enum class Via { kTcp, kUdp };

struct Received {
  Via via = Via::kTcp;
  bool secured = false;
  std::optional<kmr::RendezvousMessage> message;  // nothing: a raw frame
  kmr_common::Bytes raw;
  uint16_t from_port = 0;  // the sender's port of a datagram
  kmr_common::SocketAddr from;  // the sender's address as seen (after any NAT)
};

class FakeRendezvousServer {
 public:
  using HttpHandler = std::function<kmr::HttpProxyResponse(const kmr::HttpProxyRequest&)>;
  // Answer to a datagram or frame; nothing: silence.
  using Answer = std::optional<kmr::RendezvousMessage>;

  static kmr_common::Result<std::unique_ptr<FakeRendezvousServer>> start();
  // On `ip` instead of loopback (a lab network's address).
  static kmr_common::Result<std::unique_ptr<FakeRendezvousServer>> start(const std::string& ip);
  ~FakeRendezvousServer();
  void stop();

  uint16_t port() const { return port_; }
  std::string address() const { return ip_ + ":" + std::to_string(port_); }
  std::string key_base64() const { return keys_.public_key_base64(); }
  const ServerKeys& keys() const { return keys_; }

  void set_kx_script(KxScript s);
  // Connections accepted while set are reset (RST) once they have recorded
  // n frames after the key exchange (0: right after it); nothing: off.
  void set_reset_after_records(std::optional<size_t> n);
  // Connections reset so far.
  size_t resets() const;
  void set_nat_port_offset(int32_t offset);
  // Every PunchHoleRequest gets this answer; nothing: brokered to the device.
  void script_punch_refusal(std::optional<kmr::PunchHoleResponse> refusal);
  // Brokering messages are recorded and neither answered nor forwarded.
  void set_brokering_silent(bool silent);
  // The relay server that PunchHole names.
  void set_relay_server(std::string relay);
  // False: the devices' WebRTC answers never reach the requesters (the rest
  // of their answers does), as when the WebRTC way is lost; true by default.
  void set_webrtc_answer_routed(bool routed);
  // TestNatRequest on P-1 gets no answer.
  void set_nat_port_silent(bool silent);
  void set_http_handler(HttpHandler h);
  // Answers in order; when they run out: RegisterPeer gets request_pk=false,
  // RegisterPk gets OK with keep_alive 30.
  void script_register_peer(std::vector<Answer> answers);
  void script_register_pk(std::vector<Answer> answers);
  // RegisterPk of an id that a RegisterPk (or this call) tied to another
  // uuid gets UUID_MISMATCH, before any scripted answer.
  void set_registered(std::string id, kmr_common::Bytes uuid);
  static Answer register_peer_response(bool request_pk);
  static Answer register_pk_response(kmr::RegisterPkResponse::Result result, int32_t keep_alive);

  // Sends to the peer that registered last (UDP), or over its TCP link when
  // it registered over TCP. False when nobody registered yet.
  bool push(const kmr::RendezvousMessage& m);

  std::vector<Received> received() const;
  // Called on the server's thread with every frame or datagram as it is
  // recorded (a test forwards IceCandidates with it); it must not call push().
  using Observer = std::function<void(const Received&)>;
  void set_observer(Observer o);
  std::vector<KxOutcome> handshakes() const;
  // HealthCheck and OnlineRequest (session_answers.hpp).
  SessionAnswers& session_answers();
  size_t accepted() const;
  // IceCandidates brokered between the sides of an attempt, and dropped.
  size_t ice_forwarded() const;
  size_t ice_dropped() const;
  size_t webrtc_attempts() const;
  // Waits (bounded) until pred holds over the recorded state.
  bool wait_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds max = std::chrono::milliseconds(10000)) const;

 private:
  struct Impl;
  FakeRendezvousServer();
  ServerKeys keys_;
  std::string ip_ = "127.0.0.1";
  uint16_t port_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrano::fakes
