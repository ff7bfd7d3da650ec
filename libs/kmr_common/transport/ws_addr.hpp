// WebSocket addresses of the rendezvous and relay servers.
//
// With "allow-websocket" "Y", a TCP target (host and port) of a rendezvous or
// relay server becomes the URL of that server's WebSocket listener; anything
// that cannot be turned into one comes back unchanged, and the caller uses
// TCP. Options are read on every call; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kmr_common {

inline constexpr int32_t kDefaultRendezvousPort = 21116;

// Begins with "ws://" or "wss://".
bool is_ws_endpoint(std::string_view text);
// The WebSocket URL of a target, or the target unchanged.
std::string get_ws_url(std::string_view target);
// "websocket-port" when the host is one of the configured servers' hosts (ASCII case folded).
std::optional<uint16_t> ws_port_override(std::string_view host, std::string_view relay_server);

}  // namespace kmr_common
