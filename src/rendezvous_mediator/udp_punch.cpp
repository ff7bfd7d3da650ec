#include "rendezvous_mediator/udp_punch.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>

#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/addr.hpp"
#include "kmr_common/transport/addr_mangle.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/util.hpp"
#include "rendezvous_link/ipv6_punch.hpp"
#include "rendezvous_link/low_ttl.hpp"
#include "kmr_common/transport/close_on_exec.hpp"

namespace marivolte::rendezvous_mediator {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using kmr_common::Bytes;
using kmr_common::SocketAddr;
using kmr_common::Status;
const kmr_common::log::Logger logger{"vuzadozedid::rendezvous_mediator"};

kmr_common::config::LogThrottle udp_decline_gate{std::chrono::seconds(60)};
kmr_common::config::LogThrottle ipv6_decline_gate{std::chrono::seconds(60)};

// A socket of the server's family on the unspecified address, any port.
kmr_common::Result<std::shared_ptr<udp::socket>> socket_for(const asio::any_io_executor& ex, const SocketAddr& server) {
  auto s = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  s->open(server.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) kmr_common::close_on_exec(s->native_handle());
  if (!ec) s->bind(udp::endpoint(server.is_v4() ? udp::v4() : udp::v6(), 0), ec);
  if (ec) return kmr_common::make_error(ec.message());
  return s;
}

asio::awaitable<void> resend_twice(std::shared_ptr<udp::socket> socket, Bytes datagram, SocketAddr target,
                                   kmr_common::Timers& timers) {
  for (int i = 0; i < kUdpResends; ++i) {
    co_await timers.wait(kmr_common::rand_u15() % 20 + 10);
    auto [ec, n] = co_await socket->async_send_to(asio::buffer(datagram.data(), datagram.size()), target.udp(),
                                                  asio::as_tuple(asio::use_awaitable));
    (void)ec;  // a lost resend is what the resends are for
    (void)n;
  }
}

// The hooks' coroutines own their environment: a RequestEnv's hook may be
// copied and dropped while a punch still runs.
asio::awaitable<kmr_common::Result<RequestOutcome>> owned_punch_udp(RendezvousMediator m, UdpPunchRequest req,
                                                                   KcpAcceptEnv env) {
  co_return co_await punch_udp(m, std::move(req), env);
}

}  // namespace

void udp_punch_resend(std::shared_ptr<udp::socket> socket, Bytes datagram, SocketAddr target,
                      kmr_common::Timers& timers) {
  const auto ex = socket->get_executor();
  asio::co_spawn(ex, resend_twice(std::move(socket), std::move(datagram), target, timers), asio::detached);
}

asio::awaitable<kmr_common::Result<RequestOutcome>> punch_udp(const RendezvousMediator& m, UdpPunchRequest req,
                                                             const KcpAcceptEnv& env) {
  SocketAddr peer_udp = req.peer;
  peer_udp.port = static_cast<uint16_t>(req.udp_port);

  auto server = co_await kmr_common::lookup_host(m.host, kmr_common::kResolveTimeoutMs, *env.timers);
  if (!server.ok()) co_return kmr_common::make_error("could not resolve to any address");
  const auto ex = co_await asio::this_coro::executor;
  KMR_CO_TRY_ASSIGN(auto socket, socket_for(ex, *server));

  KMR_CO_TRY_ASSIGN(Bytes datagram, req.sent.write_to_bytes());
  // This side's mapping towards the peer opens before the peer learns of it;
  // the probes stay short-lived until the peer is heard (kcp_accept).
  if (req.place) {
    auto opened = rendezvous_link::send_with_ttl(*socket, {}, peer_udp.udp(), rendezvous_link::kPunchOpenTtl);
    if (!opened.ok()) log_only(opened.error());
  }
  auto [ec, n] = co_await socket->async_send_to(asio::buffer(datagram.data(), datagram.size()), server->udp(),
                                                asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return kmr_common::make_error(ec.message());

  if (!req.place) {
    if (auto line = udp_decline_gate.line("declined a UDP punch: " + std::to_string(kMaxPunchesInFlight) +
                                          " UDP punches already in flight")) {
      KMR_LOG_WARN(logger, "{}", *line);
    }
    co_return RequestOutcome::kDeclined;
  }
  udp_punch_resend(socket, std::move(datagram), *server, *env.timers);
  KMR_CO_TRY(co_await kcp_accept(socket, peer_udp, std::move(req.grants), std::move(req.place), env));
  co_return RequestOutcome::kServed;
}

asio::awaitable<std::optional<Bytes>> punch_ipv6(SocketAddr peer_v6, PeerGrants grants,
                                                 std::optional<PunchPlace> place, KcpAcceptEnv env) {
  if (!place) {
    if (auto line = ipv6_decline_gate.line("declined an IPv6 punch: " + std::to_string(kMaxPunchesInFlight) +
                                           " UDP punches already in flight")) {
      KMR_LOG_WARN(logger, "{}", *line);
    }
    co_return std::nullopt;
  }
  const auto ex = co_await asio::this_coro::executor;
  auto opened = rendezvous_link::new_ipv6_udp_socket(ex);
  if (!opened) co_return std::nullopt;  // the place goes back with `place`
  auto socket = std::make_shared<udp::socket>(std::move(opened->first));
  const Bytes mine = kmr_common::AddrMangle::encode(opened->second);
  asio::co_spawn(
      ex,
      [socket, peer_v6, grants = std::move(grants), place = std::move(place), env]() mutable -> asio::awaitable<void> {
        Status r = co_await kcp_accept(socket, peer_v6, std::move(grants), std::move(place), env);
        if (!r.ok()) log_only(r.error());
      },
      asio::detached);
  co_return mine;
}

void install_punch_hooks(RequestEnv& env, KcpAcceptEnv kcp) {
  if (kcp.acceptor == nullptr) kcp.acceptor = env.acceptor;
  env.udp_punch = [kcp](const RendezvousMediator& m, UdpPunchRequest req) {
    return owned_punch_udp(m, std::move(req), kcp);
  };
  env.ipv6_punch = [kcp](SocketAddr peer_v6, PeerGrants grants, std::optional<PunchPlace> place) {
    return punch_ipv6(peer_v6, std::move(grants), std::move(place), kcp);
  };
}

}  // namespace marivolte::rendezvous_mediator
