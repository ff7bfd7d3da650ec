// Address texts of servers and peers: parsing, resolution, validity checks.
//
// Targets arrive as "host:port", an IPv4 address with or without a port, or an
// IPv6 address bare or bracketed with a port. Every resolution here runs on
// asio's resolver, off the caller's thread, and is bounded by a time-out: a
// DNS server that never answers costs the caller that long and no more (a
// lookup that has been given up on finishes in the background and is dropped).
// All coroutines run on the caller's executor.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "kmr_common/transport/timers.hpp"

namespace kmr_common {

// A name lookup that takes longer has failed in practice; the connect that
// would follow could not succeed either.
inline constexpr uint64_t kResolveTimeoutMs = 5000;

// Answers "<ipv4>.<domain>" with that IPv4 address, so that a DNS64 resolver
// of an IPv6-only network synthesises an IPv6 address for it.
inline constexpr std::string_view kWildcardDnsDomain = "nip.io";

// "example.test:21116" -> ("example.test", 21116); "[2001:db8::1]:21118" keeps
// the brackets. Nothing for a bare IPv6 address, for more than one colon
// outside brackets, and for a port that is not 1..65535.
std::optional<std::pair<std::string, int32_t>> split_host_port(std::string_view text);

// "192.0.2.7:21116" -> "192.0.2.7.<domain>:21116"; anything else, and every
// target when keep is set, unchanged.
std::string ipv4_target_to_dns_name(std::string target, bool keep);

// The addresses of a target: a socket address stands for itself; otherwise
// "host:port" is looked up ("invalid socket address" without a colon,
// "invalid port value" for a bad port).
boost::asio::awaitable<Result<std::vector<SocketAddr>>> resolve_target(std::string target, uint64_t timeout_ms,
                                                                       Timers& timers = steady_timers());

// The first address of <ip>.<domain>:<port> for an IPv4 target, whatever its family.
boost::asio::awaitable<Result<SocketAddr>> resolve_ipv6_target(SocketAddr v4, uint64_t timeout_ms = kResolveTimeoutMs,
                                                               Timers& timers = steady_timers());

// The first address of a target.
boost::asio::awaitable<Result<SocketAddr>> lookup_host(std::string target, uint64_t timeout_ms = kResolveTimeoutMs,
                                                       Timers& timers = steady_timers());

// The peer address of a TCP connection made within 1000 ms, else lookup_host.
boost::asio::awaitable<Result<SocketAddr>> probe_target_addr(std::string target, Timers& timers = steady_timers());

// The settings UI's check of a server address: the empty text when it is
// usable, else the reason. has_proxy tells whether proxy settings exist
// (Config::has_proxy); the address is then checked as a proxy target and not
// resolved here.
boost::asio::awaitable<std::string> test_if_valid_server(std::string server, bool test_with_proxy,
                                                         std::function<bool()> has_proxy,
                                                         Timers& timers = steady_timers());

// Whether an address text names a target a proxy can be asked for: an IP
// socket address, or a host of at most 255 bytes with a port.
Status check_proxy_target(std::string_view target);

}  // namespace kmr_common
