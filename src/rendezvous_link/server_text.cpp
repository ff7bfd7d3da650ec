#include "rendezvous_link/server_text.hpp"

#include <charconv>

namespace marivolte::rendezvous_link {

std::string offset_port(std::string_view text, int32_t offset) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::string(text);
  std::string_view host = text.substr(0, colon);
  // A bare IPv6 address has colons but no port.
  if (host.find(':') != std::string_view::npos && !(host.starts_with('[') && host.ends_with(']'))) {
    return std::string(text);
  }
  std::string_view port_text = text.substr(colon + 1);
  int32_t port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || p != port_text.data() + port_text.size()) return std::string(text);
  return std::string(host) + ":" + std::to_string(port + offset);
}

}  // namespace marivolte::rendezvous_link
