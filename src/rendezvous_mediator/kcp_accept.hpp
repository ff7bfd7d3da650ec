// KCP acceptance over a punched UDP socket: the controlled side's end of a
// UDP hole punch.
//
// kcp_accept() fixes the socket on the peer, confirms the path with the UDP
// punch (the peer's own data required), puts a KCP endpoint on the socket and
// waits at most 18 s for the peer's KCP connection. A connection request that
// arrived while the punch ran comes back from the punch as peer data and is
// fed to the endpoint first, so the peer need not repeat it. The KCP stream,
// framed as an ordinary Stream, goes to the server's accept path, which runs
// the handshake and the connection; kcp_accept() returns when that ends.
//
// Runs on the caller's task; the endpoint's loops and the socket I/O loop run
// on the same executor and end with the operation. Every wait is on the
// clocks of KcpAcceptEnv, so tests move time by hand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <optional>

#include "kcp-sys/async.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "kmr_common/transport/timers.hpp"
#include "protocol/random.hpp"
#include "rendezvous_mediator/acceptor.hpp"
#include "rendezvous_mediator/mediator.hpp"

namespace marivolte::rendezvous_mediator {

// Counted from the moment the endpoint is ready.
inline constexpr std::chrono::seconds kKcpWait{18};
// How long a connection that ended in an error keeps its socket for the FIN
// (queued and sent on this runtime within microseconds; loss is the peer's
// time-out, as before).
inline constexpr std::chrono::milliseconds kFinLinger{50};

struct KcpAcceptEnv {
  StreamAcceptor* acceptor = nullptr;
  // The punch's probes and deadline, and the elapsed time of the error text.
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
  // The KCP endpoint's waits (handshake, the 18 s accept).
  std::shared_ptr<kcp_sys::TimerClock> kcp_clock = kcp_sys::system_timer_clock();
  protocol::RandomSource* rng = &protocol::system_random();
};

// Success: the stream was admitted and its connection has ended. Error:
// "Stop listening on <local> for remote <peer> with KCP, <elapsed> elapsed: <cause>".
// The place, if any, is given back once KCP has accepted the peer, or when
// this returns without that.
boost::asio::awaitable<kmr_common::Status> kcp_accept(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                                      kmr_common::SocketAddr peer, PeerGrants grants,
                                                      std::optional<PunchPlace> place, const KcpAcceptEnv& env);

// "18.020s": how the error text shows elapsed time.
std::string elapsed_text(std::chrono::nanoseconds d);

}  // namespace marivolte::rendezvous_mediator
