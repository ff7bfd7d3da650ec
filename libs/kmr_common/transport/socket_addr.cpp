#include "kmr_common/transport/socket_addr.hpp"

#include "kmr_common/transport/port_number.hpp"

#include <charconv>

namespace kmr_common {

std::optional<uint16_t> parse_port_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  boost::system::error_code ec;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    auto port = parse_port_number(text.substr(close + 2));
    if (!port) return std::nullopt;
    auto ip = boost::asio::ip::make_address_v6(std::string(text.substr(1, close - 1)), ec);
    if (ec) return std::nullopt;
    return SocketAddr{ip, *port};
  }
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port_number(text.substr(colon + 1));
  if (!port) return std::nullopt;
  auto ip = boost::asio::ip::make_address_v4(std::string(text.substr(0, colon)), ec);
  if (ec) return std::nullopt;
  return SocketAddr{ip, *port};
}

SocketAddr SocketAddr::unspecified_of_family() const {
  if (ip.is_v6()) return {boost::asio::ip::address_v6::any(), 0};
  return {boost::asio::ip::address_v4::any(), 0};
}

std::string SocketAddr::to_string() const {
  if (ip.is_v6()) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

}  // namespace kmr_common
