// The "UDP" leg of a connection attempt: a reliable peer Stream over KCP on a
// UDP socket through which hole punching toward the peer is possible.
//
// connect_kcp() fixes the socket on the peer's address, confirms the punched
// path with the UDP punch, puts a KCP endpoint on the socket and opens one
// connection on it (the SYN goes out after 0, 250, 625, ~1187, ~2031 ms, then
// every second, until the time-out). The Stream it returns is framed like a
// TCP stream and not keyed yet: the caller runs the secure handshake on it.
//
// Lifecycle: the caller keeps the KcpLeg whole for the life of the
// connection. Dropping the stream alone closes the connection gracefully
// (its bytes are delivered, then the peer is told); dropping `kcp` tears the
// endpoint and the socket I/O down at once, without telling the peer. Everything runs on the executor of
// the coroutine that awaits connect_kcp(), which must be the one the stream
// is later used on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "kcp-sys/async.hpp"
#include "kcp-sys/endpoint.hpp"
#include "kcp-sys/kcp_stream.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "protocol/random.hpp"

namespace marivolte::client {

inline constexpr std::string_view kKcpConnectFailed = "Failed to connect KCP stream: ";

// The KCP connection under a leg's stream.
struct KcpHandle {
  std::unique_ptr<kcp_sys::KcpEndpoint> endpoint;
  kcp_sys::KcpStopHandle stop;
  kcp_sys::ConnId conn{};
  // Time since the connection's last packet from the peer (keep-alive
  // answers count); none once the endpoint holds no state for it.
  std::optional<kcp_sys::Duration> since_last_packet() const {
    return endpoint ? endpoint->last_packet_elapsed(conn) : std::nullopt;
  }
};

struct KcpLeg {
  KcpHandle kcp;
  // Declared last so that it goes before the connection it runs on.
  kmr_common::Stream stream;
};

struct KcpLegEnv {
  // The punch's probes and deadline, and the stream's receive time-outs.
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
  // The KCP endpoint's waits (the connect retransmissions and deadline).
  std::shared_ptr<kcp_sys::TimerClock> kcp_clock = kcp_sys::system_timer_clock();
  protocol::RandomSource* rng = &protocol::system_random();
};

// Errors: the punch's own ("UDP punch is timed out, ..."), or
// "Failed to connect KCP stream: " and the KCP layer's error ("Connect
// timeout" when nothing answered the SYN within `timeout_ms`).
boost::asio::awaitable<kmr_common::Result<KcpLeg>> connect_kcp(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                                               kmr_common::SocketAddr peer, uint64_t timeout_ms,
                                                               KcpLegEnv env = KcpLegEnv());

}  // namespace marivolte::client
