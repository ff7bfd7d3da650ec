// The few server-address texts this module needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace marivolte::rendezvous_link {

// "host:21116" -> "host:21115" for -1; a bracketed IPv6 address with a port
// likewise; a text without a usable port comes back unchanged.
std::string offset_port(std::string_view text, int32_t offset);

}  // namespace marivolte::rendezvous_link
