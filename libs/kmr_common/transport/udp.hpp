// FramedSocket: a UDP socket for rendezvous datagrams, one message per datagram.
//
// No length header: a datagram is one serialized record or raw bytes. Made by
// bind(), owned by one task (the rendezvous mediator); dropping it closes the
// socket. A send and a receive may be in progress at the same time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "kmr_common/transport/timers.hpp"

namespace kmr_common {

class FramedSocket {
 public:
  // Binds the first address of a socket address or "host:port" text.
  // recv_buffer_size 0 leaves the system's receive buffer size.
  static boost::asio::awaitable<Result<FramedSocket>> bind(std::string addr, bool reuse, size_t recv_buffer_size,
                                                           Timers& timers = steady_timers());

  boost::asio::awaitable<Status> send(std::span<const uint8_t> datagram, SocketAddr to);
  // The next datagram and its sender.
  boost::asio::awaitable<Result<std::pair<Bytes, SocketAddr>>> next();
  Result<SocketAddr> local_addr() const;
  boost::asio::ip::udp::socket& socket() { return socket_; }

 private:
  explicit FramedSocket(boost::asio::ip::udp::socket s);
  boost::asio::ip::udp::socket socket_;
  std::vector<uint8_t> recv_buf_;
};

// A bound UDP socket. With reuse, SO_REUSEPORT and SO_REUSEADDR (best effort);
// [::] with a non-zero port also receives IPv4 datagrams.
Result<boost::asio::ip::udp::socket> new_udp_socket(const boost::asio::any_io_executor& ex, const SocketAddr& addr,
                                                    bool reuse, size_t recv_buffer_size);

}  // namespace kmr_common
