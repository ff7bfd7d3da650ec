#include "rendezvous_link/ipv6_punch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cmath>
#include <cstring>
#include <mutex>

#include "common/api_url.hpp"
#include "common/thread_entries.hpp"
#include "ipc/client.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/addr.hpp"
#include "rendezvous_link/low_ttl.hpp"
#include "rendezvous_link/nat_test.hpp"
#include "rendezvous_link/stun_bind.hpp"
#include "kmr_common/transport/close_on_exec.hpp"

namespace marivolte::rendezvous_link {

static const kmr_common::log::Logger logger{"vuzadozedid::common"};

namespace asio = boost::asio;
using asio::ip::udp;
using kmr_common::Bytes;
using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::SocketAddr;
namespace config = kmr_common::config;

namespace {

// Any global IPv6 address reachable on port 53 selects the route; nothing is sent.
constexpr std::string_view kRouteProbeResolver = "2001:4860:4860::8888";
constexpr uint64_t kIpv6RetestSeconds = 60;
constexpr uint64_t kStunOverallMs = 5000;
constexpr uint64_t kStunQueryMs = 10000;
constexpr uint64_t kStunResendMs = 1000;

struct Ipv6State {
  std::mutex mu;
  std::optional<SocketAddr> addr;
  std::optional<std::chrono::steady_clock::time_point> last_test;
};
Ipv6State& ipv6_state() {
  static Ipv6State s;
  return s;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
constexpr std::array<uint8_t, 4> kProbeMarker{'V', 'T', 'P', '?'};
constexpr std::array<uint8_t, 4> kAckMarker{'V', 'T', 'P', '!'};

std::array<uint8_t, kPunchDatagramSize> punch_datagram(const std::array<uint8_t, 4>& marker, uint64_t nonce) {
  std::array<uint8_t, kPunchDatagramSize> d{};
  std::memcpy(d.data(), marker.data(), 4);
  for (int i = 0; i < 8; ++i) d[4 + i] = static_cast<uint8_t>(nonce >> (8 * i));
  return d;
}
uint64_t datagram_nonce(const uint8_t* p) {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= uint64_t{p[4 + i]} << (8 * i);
  return n;
}

uint64_t ceil_ms(std::chrono::steady_clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (ns <= 0) return 0;
  return static_cast<uint64_t>((ns + 999999) / 1000000);
}

std::string format_elapsed(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration<double>(d).count()) + "s";
}

}  // namespace

std::vector<std::string> default_stun_servers() {
  return {"stun.l.google.com:19302", "stun1.l.google.com:19302", "stun.cloudflare.com:3478",
          "stun.nextcloud.com:3478"};
}

bool is_global_unicast_v6(const asio::ip::address& a) {
  if (!a.is_v6()) return false;
  return (a.to_v6().to_bytes()[0] & 0xE0) == 0x20;
}

std::optional<SocketAddr> public_ipv6() {
  std::lock_guard g(ipv6_state().mu);
  return ipv6_state().addr;
}

void set_public_ipv6(std::optional<SocketAddr> addr) {
  if (addr) addr->port = 0;
  std::lock_guard g(ipv6_state().mu);
  ipv6_state().addr = addr;
}

void reset_public_ipv6_state() {
  std::lock_guard g(ipv6_state().mu);
  ipv6_state().addr.reset();
  ipv6_state().last_test.reset();
}

asio::awaitable<Result<SocketAddr>> stun_query_ipv6(std::string server, kmr_common::Timers& timers) {
  auto addrs = co_await kmr_common::resolve_target(server, kmr_common::kResolveTimeoutMs, timers);
  std::optional<SocketAddr> target;
  if (addrs.ok()) {
    for (const auto& a : *addrs) {
      if (a.is_v6()) {
        target = a;
        break;
      }
    }
  }
  if (!target) co_return make_error("Failed to resolve STUN ipv6 server address: " + server);
  auto ex = co_await asio::this_coro::executor;
  udp::socket sock(ex);
  boost::system::error_code ec;
  sock.open(udp::v6(), ec);
  if (!ec) kmr_common::close_on_exec(sock.native_handle());
  if (!ec) sock.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (ec) co_return make_error(ec.message());

  stun::TransactionId id{};
  protocol::system_random().fill(id);
  const auto out = stun::binding_request(id);

  auto query = [&]() -> asio::awaitable<Result<SocketAddr>> {
    std::array<uint8_t, 1500> in{};
    for (;;) {
      co_await sock.async_send_to(asio::buffer(out), target->udp(), asio::as_tuple(asio::use_awaitable));
      using namespace asio::experimental::awaitable_operators;
      udp::endpoint from;
      auto r = co_await (sock.async_receive_from(asio::buffer(in), from, asio::as_tuple(asio::use_awaitable)) ||
                         timers.wait(kStunResendMs));
      if (r.index() == 1) continue;
      auto [rec, n] = std::get<0>(r);
      if (rec) continue;
      auto mapped = stun::binding_answer(std::span(in).first(n), id);
      if (!mapped.ok()) continue;
      if (!mapped->ip.is_v6()) co_return make_error("STUN server returned non-IPv6 address: " + mapped->to_string());
      co_return *mapped;
    }
  };
  co_return co_await kmr_common::timeout(timers, kStunQueryMs, query());
}

namespace {
struct StunAnswer {
  std::string server;
  std::optional<SocketAddr> addr;
  std::string error;
};
using StunChannel = asio::experimental::channel<void(boost::system::error_code, StunAnswer)>;

asio::awaitable<void> query_and_report(std::string server, kmr_common::Timers& timers,
                                       std::shared_ptr<StunChannel> results) {
  auto r = co_await stun_query_ipv6(server, timers);
  StunAnswer a{server, std::nullopt, r.ok() ? std::string() : r.error()};
  if (r.ok()) a.addr = *r;
  results->try_send(boost::system::error_code{}, std::move(a));
}
}  // namespace

asio::awaitable<void> get_public_ipv6_via_stun(std::vector<std::string> stun_servers, kmr_common::Timers& timers) {
  auto ex = co_await asio::this_coro::executor;
  using Answer = StunAnswer;
  auto results = std::make_shared<StunChannel>(ex, stun_servers.size());
  for (const auto& s : stun_servers) asio::co_spawn(ex, query_and_report(s, timers, results), asio::detached);
  auto first_success = [&]() -> asio::awaitable<Result<Answer>> {
    std::string last_error = "no STUN server";
    for (size_t i = 0; i < stun_servers.size(); ++i) {
      auto [ec, a] = co_await results->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      if (a.addr) co_return std::move(a);
      last_error = a.error;
    }
    co_return make_error(last_error);
  };
  auto r = co_await kmr_common::timeout(timers, kStunOverallMs, first_success());
  // Queries still running end with the channel.
  results->close();
  if (!r.ok()) {
    if (r.error() == kmr_common::kDeadlineElapsed) {
      KMR_LOG_WARN(logger, "No STUN server answered for IPv6 within {}ms", kStunOverallMs);
    } else {
      KMR_LOG_ERROR(logger, "Failed to get public IPv6 address: {}", r.error());
    }
    co_return;
  }
  set_public_ipv6(r->addr);
  KMR_LOG_DEBUG(logger, "Found public IPv6 address via STUN server {}: {}", r->server, r->addr->to_string());
}

asio::awaitable<bool> test_ipv6_locally(std::vector<std::string> stun_servers, kmr_common::Timers& timers,
                                        const config::Clock& clock) {
  {
    std::lock_guard g(ipv6_state().mu);
    const auto now = clock.steady_now();
    if (ipv6_state().last_test && now - *ipv6_state().last_test < std::chrono::seconds(kIpv6RetestSeconds)) {
      co_return false;
    }
    ipv6_state().last_test = now;
  }
  auto ex = co_await asio::this_coro::executor;
  udp::socket probe(ex);
  boost::system::error_code ec;
  probe.open(udp::v6(), ec);
  if (!ec) probe.bind(udp::endpoint(asio::ip::address_v6::any(), 0), ec);
  if (!ec) probe.connect(udp::endpoint(asio::ip::make_address_v6(kRouteProbeResolver), 53), ec);
  udp::endpoint local;
  if (!ec) local = probe.local_endpoint(ec);
  if (ec) {
    KMR_LOG_WARN(logger, "Failed to bind IPv6 socket: {}", ec.message());
  } else if (is_global_unicast_v6(local.address())) {
    set_public_ipv6(SocketAddr{local.address(), 0});
    KMR_LOG_DEBUG(logger, "Found public IPv6 address locally: {}", local.address().to_string());
  }
  co_await get_public_ipv6_via_stun(std::move(stun_servers), timers);
  co_return true;
}

std::optional<std::pair<udp::socket, SocketAddr>> new_ipv6_udp_socket(const asio::any_io_executor& ex) {
  std::lock_guard g(ipv6_state().mu);
  if (!ipv6_state().addr) return std::nullopt;
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(udp::v6(), ec);
  if (!ec) kmr_common::close_on_exec(s.native_handle());
  if (!ec) s.bind(udp::endpoint(ipv6_state().addr->ip, 0), ec);
  udp::endpoint local;
  if (!ec) local = s.local_endpoint(ec);
  if (ec) {
    KMR_LOG_WARN(logger, "Failed to create UDP socket for IPv6: {}", ec.message());
    return std::nullopt;
  }
  return std::make_pair(std::move(s), SocketAddr::from(local));
}

std::array<uint8_t, kPunchDatagramSize> punch_probe(uint64_t nonce) { return punch_datagram(kProbeMarker, nonce); }
std::array<uint8_t, kPunchDatagramSize> punch_ack(uint64_t nonce) { return punch_datagram(kAckMarker, nonce); }

asio::awaitable<Result<std::optional<Bytes>>> udp_punch(std::shared_ptr<udp::socket> socket, bool require_peer_data,
                                                        protocol::RandomSource& rng, kmr_common::Timers& timers,
                                                        const config::Clock& clock, std::optional<int> first_ttl) {
  using namespace asio::experimental::awaitable_operators;
  std::array<uint8_t, 8> nonce_bytes{};
  rng.fill(nonce_bytes);
  uint64_t nonce = 0;
  for (int i = 0; i < 8; ++i) nonce |= uint64_t{nonce_bytes[i]} << (8 * i);
  const auto probe = punch_probe(nonce);

  // Stale datagrams of an earlier attempt would confirm nothing.
  std::array<uint8_t, 1500> buf{};
  boost::system::error_code ec;
  while (socket->available(ec) > 0 && !ec) socket->receive(asio::buffer(buf), 0, ec);

  uint64_t sent = 0, received = 0, recv_errors = 0;
  bool acked = false;
  auto send_probe = [&]() -> asio::awaitable<void> {
    if (first_ttl) {
      // A probe the far router never sees is lost as any probe may be.
      (void)send_with_ttl(*socket, probe, std::nullopt, *first_ttl);
    } else {
      co_await socket->async_send(asio::buffer(probe), asio::as_tuple(asio::use_awaitable));
    }
    ++sent;
  };
  co_await send_probe();
  const auto start = clock.steady_now();
  const auto deadline = start + kPunchDeadline;
  std::chrono::duration<double> interval = kPunchFirstInterval;
  auto next_probe = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);

  for (;;) {
    const auto now = clock.steady_now();
    if (now >= deadline) {
      co_return make_error("UDP punch is timed out, " + std::to_string(sent) + " probes sent, " +
                           std::to_string(received) + " probes received, acked: " + (acked ? "true" : "false") +
                           ", " + std::to_string(recv_errors) + " recv errors absorbed");
    }
    if (now >= next_probe) {
      co_await send_probe();
      interval = std::min<std::chrono::duration<double>>(interval * 1.5, kPunchMaxInterval);
      next_probe = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval);
      continue;
    }
    const uint64_t wait = ceil_ms(std::min(deadline, next_probe) - now);
    auto r = co_await (socket->async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable)) ||
                       timers.wait(wait));
    if (r.index() == 1) continue;
    auto [rec, n] = std::get<0>(r);
    if (rec) {
      if (recv_errors++ == 0) KMR_LOG_DEBUG(logger, "UDP punch recv error (treated as loss): {}", rec.message());
      co_await timers.wait(10);
      continue;
    }
    if (n == 0) continue;
    first_ttl.reset();  // the peer is heard: its router lets this side's packets in
    if (n == kPunchDatagramSize) {
      const uint32_t word = le32(buf.data());
      if (word == le32(kAckMarker.data())) {
        if (datagram_nonce(buf.data()) != nonce) continue;
        if (require_peer_data) {
          acked = true;
          continue;
        }
        KMR_LOG_DEBUG(logger, "UDP punch confirmed in {}, {} probes sent, {} received",
                      format_elapsed(clock.steady_now() - start), sent, received);
        co_return std::optional<Bytes>{};
      }
      if (word == le32(kProbeMarker.data())) {
        ++received;
        const auto ack = punch_ack(datagram_nonce(buf.data()));
        co_await socket->async_send(asio::buffer(ack), asio::as_tuple(asio::use_awaitable));
        continue;
      }
    }
    KMR_LOG_DEBUG(logger, "UDP punch confirmed by {} bytes of peer data in {}, {} probes sent", n,
                  format_elapsed(clock.steady_now() - start), sent);
    co_return std::optional<Bytes>{Bytes(std::vector<uint8_t>(buf.begin(), buf.begin() + n))};
  }
}

namespace {

// The test runs a private runtime on an owned thread and ends by itself.
void start_ipv6_test() {
  common::spawn_owned_thread([] {
    asio::io_context io;
    asio::co_spawn(io, test_ipv6_locally(default_stun_servers()), asio::detached);
    io.run();
  });
}

}  // namespace

void start_network_tests(bool ipv6_punch_enabled) {
  if (ipv6_punch_enabled) start_ipv6_test();
  common::spawn_owned_thread([] { test_nat_sync(); });
}

namespace {
bool ipv6_punch_enabled() { return common::get_local_option_value("enable-ipv6-punch") != "N"; }
}  // namespace

void spawn_ipv6_test() {
  if (ipv6_punch_enabled()) start_ipv6_test();
}

void test_ipv6_if_allowed(bool was_direct_udp_allowed) {
  const bool now = ipc::is_direct_udp_allowed();
  if (now == was_direct_udp_allowed) return;
  KMR_LOG_INFO(logger, "direct UDP {} now: IPv6 test again", now ? "allowed" : "not allowed");
  spawn_ipv6_test();
}

void retest_if_direct_udp_changed(bool was_direct_udp_allowed) {
  const bool now = ipc::is_direct_udp_allowed();
  if (now == was_direct_udp_allowed) return;
  KMR_LOG_INFO(logger, "direct UDP {} now: IPv6 and NAT tests again", now ? "allowed" : "not allowed");
  start_network_tests(ipv6_punch_enabled());
}

}  // namespace marivolte::rendezvous_link
