#include "rendezvous_mediator/requests.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <chrono>

#include "common/custom_client.hpp"
#include "common/server_addr.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/addr.hpp"
#include "kmr_common/transport/addr_mangle.hpp"
#include "kmr_common/transport/close_on_exec.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/connect.hpp"
#include "kmr_common/transport/own_strand.hpp"
#include "kmr_common/transport/ws_addr.hpp"
#include "protocol/rendezvous_key_exchange.hpp"
#include "protocol/rendezvous_rules.hpp"
#include "protocol/version.hpp"
#include "rendezvous_link/low_ttl.hpp"
#include "rendezvous_link/secure_link.hpp"

namespace marivolte::rendezvous_mediator {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
using Config = kmr_common::config::Config;
using kmr_common::Bytes;
using kmr_common::SocketAddr;
using kmr_common::Status;
const kmr_common::log::Logger logger{"vuzadozedid::rendezvous_mediator"};
const kmr_common::log::Logger server_logger{"vuzadozedid::server"};

kmr_common::config::LogThrottle tcp_decline_gate{std::chrono::seconds(60)};
kmr_common::config::LogThrottle lan_decline_gate{std::chrono::seconds(60)};
kmr_common::config::LogThrottle relay_ignore_gate{std::chrono::seconds(60)};

bool relay_forced_by_settings() { return kmr_common::config::use_websocket() || Config::has_proxy(); }

bool disable_tcp_listen() { return common::get_builtin_setting("disable-tcp-listen") == "Y"; }

std::string new_uuid() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

SocketAddr peer_of(const Bytes& mangled) { return normalize_addr(kmr_common::AddrMangle::decode(mangled.span())); }

std::string key_of(const RequestEnv& env) { return env.server_key.empty() ? local_server_key() : env.server_key; }

// WebSocket or TCP (directly or through the proxy) by the settings.
asio::awaitable<kmr_common::Result<kmr_common::Stream>> connect_server(const std::string& host, const RequestEnv& env) {
  co_return co_await kmr_common::connect_tcp(host, kServerTimeoutMs, *env.timers);
}

}  // namespace

asio::awaitable<Status> secure_required(kmr_common::Stream& s, const std::string& key) {
  auto sec = co_await rendezvous_link::secure_connection_logged(s, key);
  if (!sec.ok()) {
    if (sec.error() == protocol::kNoKeyExchangeMessage) co_return kmr_common::make_error(std::string(kServerSkippedKeyExchange));
    co_return kmr_common::Error{sec.error()};
  }
  if (*sec != rendezvous_link::LinkSecurity::kSecured) {
    co_return kmr_common::make_error(std::string(kServerSkippedKeyExchange));
  }
  co_return kmr_common::ok_status();
}

namespace {

kmr_common::Result<SocketAddr> accepted_local(tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.local_endpoint(ec);
  if (ec) return kmr_common::make_error(ec.message());
  return normalize_addr(SocketAddr::from(ep));
}

// One connection on `acceptor` within `ms`; accept errors pause 1 s and retry.
asio::awaitable<kmr_common::Result<std::pair<tcp::socket, SocketAddr>>> accept_within(tcp::acceptor& acceptor,
                                                                                      uint64_t ms,
                                                                                      const RequestEnv& env) {
  using namespace asio::experimental::awaitable_operators;
  auto loop = [&]() -> asio::awaitable<kmr_common::Result<std::pair<tcp::socket, SocketAddr>>> {
    for (;;) {
      auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (!ec) {
        kmr_common::close_on_exec(s.native_handle());
        boost::system::error_code pec;
        auto peer = s.remote_endpoint(pec);
        co_return std::pair<tcp::socket, SocketAddr>{std::move(s), normalize_addr(SocketAddr::from(peer))};
      }
      if (ec == asio::error::operation_aborted) co_return kmr_common::make_error(ec.message());
      KMR_LOG_WARN(logger, "Failed to accept from {}: {}", SocketAddr::from(acceptor.local_endpoint()).to_string(),
                   ec.message());
      co_await env.timers->wait(1000);
    }
  };
  co_return co_await kmr_common::timeout(*env.timers, ms, loop());
}

kmr::RendezvousMessage punch_hole_sent(const kmr::PunchHole& ph, const std::string& relay_server,
                                       const Bytes& socket_addr_v6, const std::string& answer) {
  kmr::RendezvousMessage msg;
  kmr::PunchHoleSent sent;
  sent.socket_addr = ph.socket_addr;
  sent.id = Config::get_id();
  sent.relay_server = relay_server;
  sent.nat_type = protocol::nat_type_for_sending(Config::get_nat_type());
  sent.version = std::string(protocol::kProgramVersion);
  sent.socket_addr_v6 = socket_addr_v6;
  sent.webrtc_sdp_answer = answer;
  msg.set_punch_hole_sent(std::move(sent));
  return msg;
}

// The relay this side asks for, under a fresh uuid, towards the peer at
// `socket_addr`; `socket_addr_v6` is this side's IPv6 punch, if any.
RelayRequest initiated_relay(const Bytes& socket_addr, const std::string& relay_server, const Bytes& socket_addr_v6,
                             const PeerGrants& grants, std::string webrtc_answer = {}) {
  RelayRequest rr;
  rr.socket_addr = socket_addr;
  rr.relay_server = relay_server;
  rr.uuid = new_uuid();
  rr.initiate = true;
  rr.socket_addr_v6 = socket_addr_v6;
  rr.webrtc_answer = std::move(webrtc_answer);
  rr.grants = grants;
  return rr;
}

// The IPv6 punch when the peer sent an address with a port; nothing else is
// offered. The place is taken here and handed to the punch, which declines
// by itself without one.
asio::awaitable<Bytes> maybe_punch_ipv6(const Bytes& mangled_v6, const PeerGrants& grants, const RequestEnv& env) {
  const SocketAddr peer_v6 = kmr_common::AddrMangle::decode(mangled_v6.span());
  if (peer_v6.port == 0 || !env.ipv6_punch) co_return Bytes();
  // GCC 12 mishandles temporaries inside a co_await expression: the
  // awaitable is made in a statement of its own.
  auto punch = env.ipv6_punch(peer_v6, grants, PunchPlace::take(udp_punches()));
  std::optional<Bytes> mine = co_await std::move(punch);
  if (!mine) co_return Bytes();
  co_return std::move(*mine);
}

asio::awaitable<void> serve(const RequestEnv& env, kmr_common::FramedStream fs, SocketAddr peer, PeerGrants grants,
                            std::string_view failure_text) {
  if (env.acceptor == nullptr) co_return;
  auto r = co_await env.acceptor->create_tcp_connection(kmr_common::Stream(std::move(fs)), peer, true,
                                                        std::move(grants));
  if (!r.ok()) KMR_LOG_WARN(logger, "{} {}: {}", failure_text, peer.to_string(), r.error());
}

}  // namespace

std::string local_server_key() {
  return common::get_server_key(true, []() -> std::optional<std::string> { return std::nullopt; });
}

asio::awaitable<kmr_common::Result<kmr_common::FramedStream>> punch_all(SocketAddr peer, SocketAddr local,
                                                                       uint64_t deadline_ms,
                                                                       kmr_common::Timers& timers) {
  // The clock is the timers' own: elapsed time is what the waits added up to.
  double interval = 0.15;
  uint64_t remaining = deadline_ms;
  uint64_t attempts = 0;
  for (;;) {
    if (remaining == 0) {
      KMR_LOG_DEBUG(logger, "None of {} punches to {} was met", attempts, peer.to_string());
      co_return kmr_common::make_error("no punch was met");
    }
    const auto pause = std::min<uint64_t>(remaining, static_cast<uint64_t>(interval * 1000.0));
    co_await timers.wait(pause);
    remaining -= pause;
    interval = std::min(interval * 1.5, 2.0);
    auto s = co_await kmr_common::FramedStream::connect(peer.to_string(), local, remaining + 3000, timers);
    if (s.ok()) co_return std::move(s).value();
    ++attempts;
  }
}

asio::awaitable<kmr_common::Result<RequestOutcome>> handle_punch_hole(const RendezvousMediator& m, kmr::PunchHole ph,
                                                                     const RequestEnv& env) {
  using namespace asio::experimental::awaitable_operators;
  const SocketAddr peer = peer_of(ph.socket_addr);
  if (env.repeats->is_repeat(peer, env.clock->steady_now())) co_return RequestOutcome::kRepeat;
  const bool relay_forced = relay_forced_by_settings() || ph.force_relay;
  const PeerGrants grants = PeerGrants::of(ph, m.link);

  std::string answer;
  if (!ph.webrtc_sdp_offer.empty() && env.webrtc_answer) {
    auto answering = env.webrtc_answer(m, WebRtcOfferRequest{ph.webrtc_sdp_offer, ph.force_relay, ph.socket_addr, peer, grants}, env);
    std::optional<std::string> a = co_await std::move(answering);
    if (a) answer = std::move(*a);
  }

  const bool relay = ph.nat_type == kmr::NatType::SYMMETRIC || Config::get_nat_type() == 2 || relay_forced ||
                     (disable_tcp_listen() && ph.udp_port <= 0);
  const bool udp_wanted = !relay && ph.udp_port > 0 && static_cast<bool>(env.udp_punch);
  const bool reply_only = !relay && !udp_wanted && !ph.webrtc_sdp_offer.empty() && ph.udp_port <= 0;
  std::optional<PunchPlace> udp_place;
  if (udp_wanted) udp_place = PunchPlace::take(udp_punches());
  std::optional<PunchPlace> tcp_place;
  if (!relay && !udp_wanted && !reply_only) tcp_place = PunchPlace::take(tcp_punches());
  // Also when relaying: the peer may still reach this side over IPv6.
  Bytes mine_v6;
  if (!relay_forced) mine_v6 = co_await maybe_punch_ipv6(ph.socket_addr_v6, grants, env);

  const std::string relay_server = get_relay_server(m, ph.relay_server);
  offered_relays().remember(relay_server, env.clock->steady_now());

  if (relay) {
    RelayRequest rr = initiated_relay(ph.socket_addr, relay_server, mine_v6, grants, answer);
    KMR_CO_TRY(co_await create_relay(m, std::move(rr), env));
    co_return RequestOutcome::kRelayed;
  }
  auto sent = punch_hole_sent(ph, relay_server, mine_v6, answer);
  if (udp_wanted) {
    auto punching = env.udp_punch(m, UdpPunchRequest{std::move(sent), peer, ph.udp_port, grants, std::move(udp_place)});
    co_return co_await std::move(punching);
  }
  if (reply_only) {
    KMR_CO_TRY_ASSIGN(auto s, co_await connect_server(m.host, env));
    KMR_CO_TRY(co_await secure_required(s, key_of(env)));
    KMR_CO_TRY(co_await s.send(sent));
    co_return RequestOutcome::kReplied;
  }

  KMR_LOG_DEBUG(logger, "Punch tcp hole to {}", peer.to_string());
  SocketAddr local;
  std::optional<kmr_common::Result<tcp::acceptor>> listening;
  std::optional<tcp::socket> opening;
  {
    KMR_CO_TRY_ASSIGN(auto s, co_await connect_server(m.host, env));
    local = local_addr_of(s);
    // Opens this side's NAT mapping towards the peer before the answer goes
    // out; the connect stays under way and meets the peer's SYN.
    auto started = rendezvous_link::start_low_ttl_connect(co_await asio::this_coro::executor, peer, local);
    if (started.ok()) {
      opening.emplace(std::move(started).value());
    } else {
      log_only(started.error());
    }
    // Listening before the answer goes out: a peer that connects as soon as
    // it has the answer would otherwise be refused (and fall back to the relay).
    if (tcp_place) listening.emplace(co_await kmr_common::new_listener(local.to_string(), true, *env.timers));
    KMR_CO_TRY_ASSIGN(auto bytes, sent.write_to_bytes());
    KMR_CO_TRY(co_await s.send_raw(std::move(bytes)));
  }
  if (!tcp_place) {
    if (auto line = tcp_decline_gate.line("declined a TCP punch: " + std::to_string(kMaxPunchesInFlight) +
                                          " TCP punches already in flight")) {
      KMR_LOG_WARN(logger, "{}", *line);
    }
    co_return RequestOutcome::kDeclined;
  }

  auto listener = std::move(*listening);
  if (listener.ok()) {
    KMR_LOG_INFO(logger, "Server listening on: {}", local.to_string());
  } else {
    KMR_LOG_WARN(logger, "Failed to listen on {} after punching: {}", local.to_string(), listener.error());
  }
  // The place counts punches that are still looking for their peer.
  std::optional<kmr_common::FramedStream> punched;
  std::optional<std::pair<tcp::socket, SocketAddr>> accepted;
  // The connect under way first; when it fails (a peer that answered it
  // with a reset), new connects from the same port until the window ends.
  const auto punch_started = env.clock->steady_now();
  auto punch = [&]() -> asio::awaitable<kmr_common::Result<kmr_common::FramedStream>> {
    if (opening) {
      auto first = co_await rendezvous_link::finish_low_ttl_connect(std::move(*opening), kListenWindowMs, *env.timers);
      if (first.ok()) co_return first;
      log_only("the punch connect to " + peer.to_string() + " failed: " + first.error());
    }
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->steady_now() - punch_started);
    const uint64_t used = static_cast<uint64_t>(std::max<int64_t>(0, spent.count()));
    const uint64_t left = kListenWindowMs - std::min(kListenWindowMs, used);
    co_return co_await punch_all(peer, local, left, *env.timers);
  };
  if (listener.ok()) {
    auto r = co_await (punch() || accept_within(*listener, kListenWindowMs, env));
    if (r.index() == 0) {
      if (std::get<0>(r).ok()) punched = std::move(std::get<0>(r)).value();
    } else if (std::get<1>(r).ok()) {
      accepted = std::move(std::get<1>(r)).value();
    }
  } else {
    auto r = co_await punch();
    if (r.ok()) punched = std::move(r).value();
  }
  tcp_place->release();

  if (accepted) {
    boost::system::error_code ignored;
    accepted->first.set_option(tcp::no_delay(true), ignored);
    auto own = accepted_local(accepted->first);
    if (!own.ok()) {
      KMR_LOG_WARN(logger, "Failed to read the address accepted from {}: {}", accepted->second.to_string(),
                   own.error());
      co_return RequestOutcome::kNothingConnected;
    }
    auto fs = kmr_common::FramedStream::from_socket(std::move(accepted->first), *env.timers);
    if (!fs.ok()) co_return RequestOutcome::kNothingConnected;
    co_await serve(env, std::move(fs).value(), accepted->second, grants, "Failed to serve the connection from");
    co_return RequestOutcome::kServed;
  }
  if (punched) {
    KMR_LOG_INFO(logger, "Punched tcp hole to {}, connected on the punch itself", peer.to_string());
    co_await serve(env, std::move(*punched), peer, grants, "Failed to serve the connection punched to");
    co_return RequestOutcome::kServed;
  }
  KMR_LOG_INFO(logger, "Nothing connected to the hole punched to {}", local.to_string());
  co_return RequestOutcome::kNothingConnected;
}

asio::awaitable<Status> create_relay(const RendezvousMediator& m, RelayRequest req, const RequestEnv& env) {
  const SocketAddr peer = peer_of(req.socket_addr);
  KMR_LOG_INFO(logger, "create_relay requested from {}, relay_server: {}, uuid: {}, secure: {}", peer.to_string(),
               req.relay_server, req.uuid, true);
  KMR_CO_TRY_ASSIGN(auto first, co_await connect_server(m.host, env));
  std::optional<kmr_common::Stream> to_server(std::move(first));
  // The answer carries this side's DTLS fingerprint: only over a keyed link
  // (WebSocket mode has no key exchange at all and sends it as it is).
  if (!req.webrtc_answer.empty() && !kmr_common::config::use_websocket()) {
    auto sec = co_await secure_required(*to_server, key_of(env));
    if (!sec.ok()) {
      KMR_LOG_WARN(logger, "relaying without the WebRTC answer, it cannot be encrypted: {}", sec.error());
      req.webrtc_answer.clear();
      to_server.reset();
      KMR_CO_TRY_ASSIGN(auto again, co_await connect_server(m.host, env));
      to_server.emplace(std::move(again));
    }
  }
  kmr::RendezvousMessage msg;
  kmr::RelayResponse resp;
  resp.socket_addr = req.socket_addr;
  resp.version = std::string(protocol::kProgramVersion);
  resp.socket_addr_v6 = req.socket_addr_v6;
  resp.webrtc_sdp_answer = req.webrtc_answer;
  if (req.initiate) {
    resp.uuid = req.uuid;
    resp.relay_server = req.relay_server;
    resp.set_id(Config::get_id());
  }
  msg.set_relay_response(std::move(resp));
  KMR_CO_TRY(co_await to_server->send(msg));

  // The relay half: failures are logged, the server has been told already.
  auto relay_half = [&]() -> asio::awaitable<Status> {
    std::string target = protocol::relay_server_with_port(req.relay_server);
    const bool v4 = m.addr.is_v4() || (Config::has_proxy() && kmr_common::is_ws_endpoint(kmr_common::get_ws_url(target)));
    target = kmr_common::ipv4_target_to_dns_name(target, v4);
    KMR_CO_TRY_ASSIGN(auto relay, co_await kmr_common::connect_tcp(target, kServerTimeoutMs, *env.timers));
    // No key exchange with the relay: its first frame from us is the
    // RequestRelay, and the peers key the spliced stream between themselves.
    kmr::RendezvousMessage rq;
    kmr::RequestRelay r;
    r.licence_key = key_of(env);
    r.uuid = req.uuid;
    rq.set_request_relay(std::move(r));
    KMR_CO_TRY(co_await relay.send(rq));
    if (env.acceptor == nullptr) co_return kmr_common::make_error("no acceptor");
    co_return co_await env.acceptor->create_tcp_connection(std::move(relay), peer, true, req.grants);
  };
  auto r = co_await relay_half();
  if (!r.ok()) {
    KMR_LOG_ERROR(server_logger, "Failed to create relay connection for {} with uuid {}: {}", peer.to_string(),
                  req.uuid, r.error());
  }
  co_return kmr_common::ok_status();
}

asio::awaitable<kmr_common::Result<RequestOutcome>> handle_request_relay(const RendezvousMediator& m,
                                                                        kmr::RequestRelay rr, const RequestEnv& env) {
  const auto now = env.clock->steady_now();
  auto ok = offered_relays().check_relay_request(rr, get_relay_server(m, ""), now);
  if (!ok.ok()) {
    if (auto line = relay_ignore_gate.line("Ignored relay request: " + ok.error())) KMR_LOG_WARN(logger, "{}", *line);
    co_return RequestOutcome::kIgnored;
  }
  if (env.relay_repeats->is_repeat(peer_of(rr.socket_addr), now)) co_return RequestOutcome::kRepeat;
  RelayRequest req;
  req.socket_addr = rr.socket_addr;
  req.relay_server = rr.relay_server;
  req.uuid = rr.uuid;
  req.grants = PeerGrants::of(rr, m.link);
  KMR_CO_TRY(co_await create_relay(m, std::move(req), env));
  co_return RequestOutcome::kRelayed;
}

asio::awaitable<kmr_common::Result<RequestOutcome>> handle_intranet(const RendezvousMediator& m,
                                                                   kmr::FetchLocalAddr fla, const RequestEnv& env) {
  const SocketAddr peer = peer_of(fla.socket_addr);
  if (env.repeats->is_repeat(peer, env.clock->steady_now())) co_return RequestOutcome::kRepeat;
  const std::string relay_server = get_relay_server(m, fla.relay_server);
  offered_relays().remember(relay_server, env.clock->steady_now());
  const bool relay_only = relay_forced_by_settings();
  const PeerGrants grants = PeerGrants::of(fla, m.link);
  Bytes mine_v6;
  if (!relay_only) mine_v6 = co_await maybe_punch_ipv6(fla.socket_addr_v6, grants, env);
  const bool direct = !(m.addr.is_v6() || relay_only || disable_tcp_listen());

  if (direct) {
    KMR_LOG_DEBUG(logger, "Handle intranet from {}", peer.to_string());
    auto place = PunchPlace::take(tcp_punches());
    // The peer connects as soon as it has the LocalAddr: the listener is up
    // before that goes out, on the connection's own port (both sockets set
    // port reuse), or the peer's connect may be refused and it relays.
    auto attempt = [&]() -> asio::awaitable<kmr_common::Result<std::pair<SocketAddr, tcp::acceptor>>> {
      if (!place) {
        if (auto line = lan_decline_gate.line("declined a LAN listen: " + std::to_string(kMaxPunchesInFlight) +
                                              " TCP punches already in flight")) {
          KMR_LOG_WARN(logger, "{}", *line);
        }
        co_return kmr_common::make_error("no place among the punches in flight");
      }
      KMR_CO_TRY_ASSIGN(auto s, co_await connect_server(m.host, env));
      const SocketAddr local = local_addr_of(s);
      KMR_CO_TRY_ASSIGN(auto listener, co_await kmr_common::new_listener(local.to_string(), true, *env.timers));
      KMR_LOG_INFO(server_logger, "Server listening on: {}", local.to_string());
      kmr::RendezvousMessage msg;
      kmr::LocalAddr la;
      la.id = Config::get_id();
      la.socket_addr = kmr_common::AddrMangle::encode(peer);
      la.local_addr = kmr_common::AddrMangle::encode(local);
      la.relay_server = relay_server;
      la.version = std::string(protocol::kProgramVersion);
      la.socket_addr_v6 = mine_v6;
      msg.set_local_addr(std::move(la));
      KMR_CO_TRY_ASSIGN(auto bytes, msg.write_to_bytes());
      KMR_CO_TRY(co_await s.send_raw(std::move(bytes)));
      co_return std::pair<SocketAddr, tcp::acceptor>{local, std::move(listener)};
    };
    auto local = co_await attempt();
    if (local.ok()) {
      auto listened = [&]() -> asio::awaitable<Status> {
        tcp::acceptor& listener = local->second;
        KMR_CO_TRY_ASSIGN(auto got, co_await accept_within(listener, kListenWindowMs, env));
        place->release();
        boost::system::error_code ignored;
        got.first.set_option(tcp::no_delay(true), ignored);
        KMR_CO_TRY_ASSIGN(auto fs, kmr_common::FramedStream::from_socket(std::move(got.first), *env.timers));
        if (env.acceptor == nullptr) co_return kmr_common::make_error("no acceptor");
        co_return co_await env.acceptor->create_tcp_connection(kmr_common::Stream(std::move(fs)), got.second, true,
                                                               grants);
      };
      auto r = co_await listened();
      if (!r.ok()) {
        KMR_LOG_WARN(server_logger, "Failed to accept connection from {}: {}", peer.to_string(), r.error());
        co_return RequestOutcome::kNothingConnected;
      }
      co_return RequestOutcome::kServed;
    }
    KMR_LOG_DEBUG(logger, "Failed to handle intranet: {}, will try relay", local.error());
  }
  RelayRequest rr = initiated_relay(fla.socket_addr, relay_server, mine_v6, grants);
  KMR_CO_TRY(co_await create_relay(m, std::move(rr), env));
  co_return RequestOutcome::kRelayed;
}

void dispatch(const asio::any_io_executor& ex, kmr::RendezvousMessage msg, const RendezvousMediator& m,
              const RequestEnv& env) {
  using Case = kmr::RendezvousMessage::UnionCase;
  // Each request on a strand of its own: the server's runtime has several
  // threads, and the races of a request (punch against accept, time-outs,
  // the tasks of a WebRTC answer it starts) must not finish on two at once.
  auto spawn = [&](auto op) {
    asio::co_spawn(
        kmr_common::own_strand(ex),
        [op = std::move(op), m, env]() -> asio::awaitable<void> {
          auto r = co_await op(m, env);
          if (!r.ok()) log_only(r.error());
        },
        asio::detached);
  };
  switch (msg.union_case()) {
    case Case::kPunchHole:
      spawn([ph = msg.punch_hole()](const RendezvousMediator& mm, const RequestEnv& e) {
        return handle_punch_hole(mm, ph, e);
      });
      break;
    case Case::kFetchLocalAddr:
      spawn([f = msg.fetch_local_addr()](const RendezvousMediator& mm, const RequestEnv& e) {
        return handle_intranet(mm, f, e);
      });
      break;
    case Case::kRequestRelay:
      spawn([rr = msg.request_relay()](const RendezvousMediator& mm, const RequestEnv& e) {
        return handle_request_relay(mm, rr, e);
      });
      break;
    case Case::kIceCandidate:
      // Never waits: a full or unknown session drops the candidate.
      if (env.ice_candidate) env.ice_candidate(msg.ice_candidate());
      break;
    default:
      break;  // registration answers are the loop's
  }
}

}  // namespace marivolte::rendezvous_mediator
