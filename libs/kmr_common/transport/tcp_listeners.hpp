// Bound and listening TCP sockets, closed on exec.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>

#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "kmr_common/transport/timers.hpp"

namespace kmr_common {

// A bound TCP socket (not connected, not listening). With reuse, SO_REUSEPORT
// and SO_REUSEADDR are set (best effort).
Result<boost::asio::ip::tcp::socket> new_reuse_socket(const boost::asio::any_io_executor& ex, const SocketAddr& addr,
                                                      bool reuse);

// Listens on a socket address or "host:port" text with a backlog of 128.
// Without reuse each resolved address is tried in turn; with reuse only the first.
boost::asio::awaitable<Result<boost::asio::ip::tcp::acceptor>> new_listener(std::string addr, bool reuse,
                                                                            Timers& timers = steady_timers());

// [::]:port accepting IPv4 too; 0.0.0.0:port when IPv6 cannot be had.
Result<boost::asio::ip::tcp::acceptor> new_dual_stack_listener(const boost::asio::any_io_executor& ex, uint16_t port);

}  // namespace kmr_common
