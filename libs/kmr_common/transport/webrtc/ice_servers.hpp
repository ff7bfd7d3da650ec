// The ICE server list of each new WebRTC peer connection, from the option
// "ice-servers" (comma-separated stun:/stuns:/turn:/turns: URLs).
//
// Pure functions; read the option anew per connection so a change applies to
// the next session. Warnings go to kmr_common::webrtc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kmr_common::webrtc {

struct IceServer {
  std::vector<std::string> urls;  // "scheme:host:port"
  std::string username;
  std::string credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

// The built-in STUN entry (four public servers).
const IceServer& builtin_stun_server();

// Never empty: without an accepted stun/stuns URL the built-in entry (or the
// one given, which tests use to stay on loopback) goes first.
std::vector<IceServer> parse_ice_servers(std::string_view option);
std::vector<IceServer> parse_ice_servers(std::string_view option, const IceServer& builtin);

// True when the current "ice-servers" option yields a turn: or turns: entry.
bool has_turn_server();
bool has_turn_server(const std::vector<IceServer>& servers);

// "host:port" of the built-in STUN servers, in order.
std::vector<std::string> default_stun_servers();

}  // namespace kmr_common::webrtc
