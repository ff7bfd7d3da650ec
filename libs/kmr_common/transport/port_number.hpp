// The port part of an address text. Plain function; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kmr_common {

// A TCP/UDP port in plain decimal, 0 to 65535 (callers that need a real port
// refuse 0); nothing for any other text.
std::optional<uint16_t> parse_port_number(std::string_view s);

}  // namespace kmr_common
