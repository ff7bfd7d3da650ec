// SocketAddr: an IP address and a port, the one address type of the transports.
//
// TCP and UDP endpoints of asio convert to and from it, so code that only moves
// addresses around (rendezvous records, address mangling, logs) needs neither.
// A plain value; any thread.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kmr_common {

struct SocketAddr {
  boost::asio::ip::address ip;
  uint16_t port = 0;

  static SocketAddr v4(uint32_t host_order_ip, uint16_t port) {
    return {boost::asio::ip::address_v4(host_order_ip), port};
  }
  static SocketAddr from(const boost::asio::ip::tcp::endpoint& e) { return {e.address(), e.port()}; }
  static SocketAddr from(const boost::asio::ip::udp::endpoint& e) { return {e.address(), e.port()}; }
  // "192.0.2.7:21116" or "[2001:db8::1]:21118"; nothing for any other text.
  static std::optional<SocketAddr> parse(std::string_view text);
  // The unspecified address of this address's family with port 0.
  SocketAddr unspecified_of_family() const;

  boost::asio::ip::tcp::endpoint tcp() const { return {ip, port}; }
  boost::asio::ip::udp::endpoint udp() const { return {ip, port}; }
  bool is_v4() const { return ip.is_v4(); }
  bool is_v6() const { return ip.is_v6(); }
  // The same form parse() reads.
  std::string to_string() const;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
};

}  // namespace kmr_common
