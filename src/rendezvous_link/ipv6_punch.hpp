// Public IPv6 discovery, the UDP punch confirmation, and the starter of the
// background network tests.
//
// The public IPv6 address is a process-wide record (port always 0) written at
// most once per 60 s by the IPv6 test: first from the local route towards a
// public resolver when that address is global (2000::/3), then from the first
// STUN server that answers (RFC 5389 binding, stun_bind.hpp).
// new_ipv6_udp_socket() only reads it.
//
// udp_punch() confirms a punched UDP path both ways before KCP runs on it:
// each side sends 12-byte probes (marker "VTP?" + nonce) with growing gaps
// and acknowledges the other's ("VTP!" + the probe's nonce).
//
// Coroutines run on the caller's task; time waits on the given Timers and is
// read from the given Clock, so tests drive both by hand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "kmr_common/transport/timers.hpp"
#include "protocol/random.hpp"

namespace marivolte::rendezvous_link {

// Built-in public STUN servers (tests pass their own list).
std::vector<std::string> default_stun_servers();

// True for addresses in 2000::/3.
bool is_global_unicast_v6(const boost::asio::ip::address& a);

// ---- public IPv6 state
std::optional<kmr_common::SocketAddr> public_ipv6();
void set_public_ipv6(std::optional<kmr_common::SocketAddr> addr);  // stored with port 0
void reset_public_ipv6_state();                                    // tests

// Nothing when the last test is less than 60 s old; else true once the local
// probe and the STUN queries have run (each logs its own failure).
boost::asio::awaitable<bool> test_ipv6_locally(std::vector<std::string> stun_servers,
                                               kmr_common::Timers& timers = kmr_common::steady_timers(),
                                               const kmr_common::config::Clock& clock =
                                                   kmr_common::config::process_clock());
// All servers at once, the first answer wins, all of it within 5 s.
boost::asio::awaitable<void> get_public_ipv6_via_stun(std::vector<std::string> stun_servers,
                                                      kmr_common::Timers& timers = kmr_common::steady_timers());
boost::asio::awaitable<kmr_common::Result<kmr_common::SocketAddr>> stun_query_ipv6(
    std::string server, kmr_common::Timers& timers = kmr_common::steady_timers());

// A socket bound to the stored public address (system-chosen port) and its address.
std::optional<std::pair<boost::asio::ip::udp::socket, kmr_common::SocketAddr>> new_ipv6_udp_socket(
    const boost::asio::any_io_executor& ex);

// ---- UDP punch
inline constexpr size_t kPunchDatagramSize = 12;
inline constexpr std::chrono::milliseconds kPunchFirstInterval{20};
inline constexpr std::chrono::milliseconds kPunchMaxInterval{200};
inline constexpr std::chrono::milliseconds kPunchDeadline{3000};

std::array<uint8_t, kPunchDatagramSize> punch_probe(uint64_t nonce);
std::array<uint8_t, kPunchDatagramSize> punch_ack(uint64_t nonce);

// `socket` is connected to the peer. Nothing on an acknowledgement (unless
// peer data is required), the peer's first datagram of other data, or
// "UDP punch is timed out, ..." after 3 s. With `first_ttl` the probes leave
// with that TTL until the peer's first datagram arrives (low_ttl.hpp).
boost::asio::awaitable<kmr_common::Result<std::optional<kmr_common::Bytes>>> udp_punch(
    std::shared_ptr<boost::asio::ip::udp::socket> socket, bool require_peer_data,
    protocol::RandomSource& rng = protocol::system_random(),
    kmr_common::Timers& timers = kmr_common::steady_timers(),
    const kmr_common::config::Clock& clock = kmr_common::config::process_clock(),
    std::optional<int> first_ttl = std::nullopt);

// ---- starters
// `ipv6_punch_enabled` is the truth value of the local option "enable-ipv6-punch".
void start_network_tests(bool ipv6_punch_enabled);
// The IPv6 test alone, when "enable-ipv6-punch" allows it.
void spawn_ipv6_test();
// After a proxy or option change: the IPv6 test again when whether direct UDP
// is allowed differs from what it was before the change (a UI process).
void test_ipv6_if_allowed(bool was_direct_udp_allowed);
// The background server's form: both network tests again, so the stored NAT
// type follows the change too (a proxy or WebSocket mode stores SYMMETRIC;
// direct UDP back measures it again).
void retest_if_direct_udp_changed(bool was_direct_udp_allowed);

}  // namespace marivolte::rendezvous_link
