// Punch packets that open this side's NAT mapping and die on the way.
//
// The device punches first: its first packets leave with kPunchOpenTtl
// (punch_ttl.hpp), the controlling side's packets then find its mapping open,
// and the answers go out with the normal TTL.
//
// A TCP connect keeps its socket: the TTL goes back to normal right after the
// SYN, so the kernel's retransmissions and the answer to the peer's SYN (a
// simultaneous open) go all the way, with the SYN's own sequence number that
// the router's connection tracking expects. The socket ignores ICMP errors
// about expired packets (IP_MINTTL), which would end a connect at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <span>

#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/punch_ttl.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "kmr_common/transport/timers.hpp"

namespace marivolte::rendezvous_link {

using kmr_common::kPunchOpenTtl;

// One datagram with `ttl` (IPv4) or hop limit (IPv6), to `to` or, when
// empty, to the socket's connected peer. Never blocks.
kmr_common::Status send_with_ttl(boost::asio::ip::udp::socket& s, std::span<const uint8_t> data,
                                 const std::optional<boost::asio::ip::udp::endpoint>& to, int ttl);

// A socket bound to `local` (port reuse) whose connect to `peer` is under
// way: its SYN left with kPunchOpenTtl, later segments leave as usual.
kmr_common::Result<boost::asio::ip::tcp::socket> start_low_ttl_connect(const boost::asio::any_io_executor& ex,
                                                                      const kmr_common::SocketAddr& peer,
                                                                      const kmr_common::SocketAddr& local);

// The connect of start_low_ttl_connect() within `timeout_ms`, as a framed stream.
boost::asio::awaitable<kmr_common::Result<kmr_common::FramedStream>> finish_low_ttl_connect(
    boost::asio::ip::tcp::socket s, uint64_t timeout_ms, kmr_common::Timers& timers);

}  // namespace marivolte::rendezvous_link
