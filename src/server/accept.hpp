// The accept path of the background server: every peer stream that reaches
// it (direct TCP, punched, relayed, KCP, WebSocket, WebRTC) goes through
// create_tcp_connection, which numbers it, admits it under the limits on
// unauthenticated connections, runs the controlled side of the key exchange
// raced against eviction, runs the connection task (which wakes the display
// once the peer logged in or waits for the local user) and keeps the stream
// for the drain time the task asks for.
//
// The accept path holds the registry strongly for the life of the call.
// Threading: one task per stream on the server's runtime; the admission list,
// the registry and the wake-up gate take their own locks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "protocol/random.hpp"
#include "rendezvous_mediator/acceptor.hpp"
#include "server/connection/connection.hpp"
#include "server/connection/unauthenticated.hpp"
#include "server/server.hpp"

namespace marivolte::server {

inline constexpr uint64_t kHandshakeTimeoutMs = 18000;
// Largest incoming frame before login: a handshake answer is far smaller.
inline constexpr size_t kAdmissionFrameLimit = 131072;
inline constexpr std::string_view kEvicted = "evicted to make room for a newer unauthenticated connection";
inline constexpr std::string_view kPeerLeftUnencrypted = "the connection continues unencrypted";
// The display is woken at most this often, however many peers arrive.
inline constexpr std::chrono::seconds kWakeUpInterval{5};

// IPv4-mapped and IPv4-compatible IPv6 addresses as the IPv4 address they
// carry, port kept; ::1 and every other IPv6 address unchanged.
kmr_common::SocketAddr canonical_peer_addr(kmr_common::SocketAddr a);

// What the controlled side's half of the key exchange reads of the device.
struct HandshakeEnv {
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  protocol::RandomSource* random = &protocol::system_random();
  // Unset members read the settings: the signing pair, the device id, and
  // clearing the key confirmation when the peer asks to re-register.
  std::function<kmr_common::config::KeyPair()> key_pair;
  std::function<std::string()> my_id;
  std::function<void()> force_update_pk;
};

// The server half of the exchange on `stream`: nothing to do when `secure` is
// off or the device has no usable pair; an error ends the connection. Only a
// peer that a rendezvous server gave our key (`brokered`) may ask the device
// to register that key again. `peer` names the peer in the log.
boost::asio::awaitable<kmr_common::Status> controlled_handshake(kmr_common::Stream& stream, bool secure, bool brokered,
                                                                std::string peer, const HandshakeEnv& env);

// Lets the display be woken at most once per interval.
class WakeUpGate {
 public:
  explicit WakeUpGate(const kmr_common::config::Clock& clock = kmr_common::config::process_clock())
      : clock_(&clock) {}
  bool take();

 private:
  const kmr_common::config::Clock* clock_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// A thread a connection runs on alone: its executor, and the lease that
// hands the thread back for a later connection once dropped.
struct ConnectionThread {
  boost::asio::any_io_executor executor;
  std::shared_ptr<void> lease;
};

struct AcceptEnv {
  HandshakeEnv handshake;
  connection::UnauthenticatedConnections* admission = &connection::UnauthenticatedConnections::global();
  // Wakes the display (gated here, asked by the connection); unset: the
  // platform's power layer.
  std::function<void()> wake_display;
  WakeUpGate* wake_gate = nullptr;  // unset: the process-wide gate
  // What the connection task reads of the settings; unset: the process's.
  std::optional<connection::ConnectionEnv> connection;
  // A peer's stream reached the server, before its handshake (called for
  // each): the server starts loading what a session needs, so the loading
  // overlaps the handshake and the login. Unset: nothing.
  std::function<void()> peer_connecting;
  // A peer finished its handshake (called for each; the first one matters):
  // the server starts what serving peers needs and an idle server does not
  // hold, such as the runtime's full set of threads. Unset: nothing.
  std::function<void()> peer_arrived;
  // A thread of its own for a connection over a TCP socket: its stream, its
  // loop and the tasks the loop starts run there, so that a step of the loop
  // wakes that one thread instead of handing each completion across the
  // runtime's threads. Unset, or nothing given: the caller's runtime.
  std::function<std::optional<ConnectionThread>()> connection_thread;
  // The services a logged-in connection subscribes to; unset: none.
  std::shared_ptr<connection::ConnectionServer> services;
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
};

class Acceptor final : public rendezvous_mediator::StreamAcceptor {
 public:
  Acceptor(std::shared_ptr<Server> server, AcceptEnv env = {});

  boost::asio::awaitable<kmr_common::Status> create_tcp_connection(kmr_common::Stream stream,
                                                                   kmr_common::SocketAddr peer, bool secure,
                                                                   rendezvous_mediator::PeerGrants grants) override;

 private:
  // The admission and the connection task, on the strand of this stream.
  boost::asio::awaitable<kmr_common::Status> admit(kmr_common::Stream stream, kmr_common::SocketAddr peer, bool secure,
                                                   rendezvous_mediator::PeerGrants grants);

  std::shared_ptr<Server> server_;
  AcceptEnv env_;
};

}  // namespace marivolte::server
