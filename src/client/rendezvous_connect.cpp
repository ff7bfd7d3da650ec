// Client::connect (one punch-hole attempt: a reader per rendezvous answer) and
// Client::connect_direct (the direct legs after the punch, with the relay as
// fallback).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <deque>

#include "client/reach.hpp"
#include "client/rendezvous_secrets.hpp"
#include "ipc/client.hpp"
#include "ipc/data.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/addr_mangle.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/connect.hpp"
#include "kmr_common/transport/proxy.hpp"
#include "protocol/rendezvous_rules.hpp"
#include "protocol/version.hpp"
#include "rendezvous_link/nat_test.hpp"
#include "rendezvous_link/secure_link.hpp"

namespace marivolte::client {
namespace {
namespace asio = boost::asio;
using asio::ip::udp;
using kmr_common::Bytes;
using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::SocketAddr;
using kmr_common::Stream;
const kmr_common::log::Logger logger{"vuzadozedid::client"};
kmr_common::config::LogThrottle dropped_candidates_gate{std::chrono::seconds(10)};
kmr_common::config::LogThrottle pending_full_gate{std::chrono::seconds(10)};

uint64_t elapsed_ms(const ReachEnv& env, std::chrono::steady_clock::time_point since) {
  const auto d = env.clock->steady_now() - since;
  return static_cast<uint64_t>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

asio::awaitable<int32_t> own_nat_type(const ReachEnv& env, uint64_t timeout_ms) {
  if (env.nat_type) co_return co_await env.nat_type(timeout_ms);
  co_return co_await ipc::get_nat_type(timeout_ms);
}

bool session_force_relay(const std::shared_ptr<SessionInterface>& s) {
  auto& shared = s->login_config();
  std::shared_lock g(shared.mu);
  return shared.lc.relay_required;
}

void retest_rendezvous(const ReachEnv& env, const asio::any_io_executor& ex) {
  if (env.retest_rendezvous) return env.retest_rendezvous();
  // A task of the session's runtime that nothing waits for. Without a
  // background server to ask, this process measures the servers itself.
  asio::co_spawn(
      ex,
      []() -> asio::awaitable<void> {
        const ipc::Data retest{ipc::data::TestRendezvousServer{}};
        if (!(co_await ipc::send_data(retest)).ok()) co_await rendezvous_link::test_rendezvous_servers();
      },
      asio::detached);
}

// ---- legs

Leg<LegResult> tcp_leg(SocketAddr peer, SocketAddr local, uint64_t timeout_ms, kmr_common::Timers* timers) {
  // Leaving from the port the rendezvous server saw keeps the punched hole.
  std::optional<SocketAddr> from;
  if (!kmr_common::config::Config::has_proxy()) from = local;
  auto s = co_await kmr_common::connect_tcp_with_local(peer, from, timeout_ms, *timers);
  if (!s.ok()) co_return s.error_value();
  co_return LegResult{std::nullopt, Stream(std::move(s).value()), "TCP", true};
}

Leg<LegResult> kcp_leg(std::shared_ptr<udp::socket> socket, SocketAddr peer, uint64_t timeout_ms, std::string label,
                       KcpLegEnv env) {
  auto l = co_await connect_kcp(std::move(socket), peer, timeout_ms, env);
  if (!l.ok()) co_return l.error_value();
  KcpLeg leg = std::move(l).value();
  co_return LegResult{std::move(leg.kcp), std::move(leg.stream), std::move(label), true};
}

Leg<LegResult> relay_leg(std::string uuid, std::string relay_server, std::string peer_id, std::string key, bool ipv4,
                         kmr::ConnType conn_type, ReachEnv env) {
  auto s = co_await Client::connect_relay(std::move(uuid), std::move(relay_server), std::move(peer_id), std::move(key),
                                          ipv4, conn_type, env);
  if (!s.ok()) co_return s.error_value();
  const char* label = kmr_common::config::use_websocket() ? "WebSocket" : "Relay";
  co_return LegResult{std::nullopt, std::move(s).value(), label, false};
}

std::optional<SocketAddr> connected_peer(const std::shared_ptr<udp::socket>& s) {
  if (!s) return std::nullopt;
  boost::system::error_code ec;
  auto ep = s->remote_endpoint(ec);
  if (ec) return std::nullopt;
  return SocketAddr::from(ep);
}

std::string kinds_text(const std::vector<std::string>& kinds) {
  if (kinds.empty()) return "Relay";
  std::string t;
  for (const auto& k : kinds) t += (t.empty() ? "" : "+") + k;
  return t;
}

ConnectOutcome outcome_of(LegResult leg, std::optional<protocol::PublicKey32> peer_key) {
  ConnectOutcome o{std::move(leg.kcp), std::move(leg.stream), std::move(leg.label), leg.direct, peer_key, 0, "", false};
  return o;
}

// A WebRTC channel whose peer identity failed is never used: a relay is
// requested afresh and secured instead.
asio::awaitable<Result<ConnectOutcome>> relay_after_webrtc_handshake(const std::string& handshake_error, RelayRequest rr,
                                                                     const Bytes& signed_pk, const ReachEnv& env,
                                                                     bool* request_failed) {
  KMR_LOG_WARN(logger, "WebRTC secure handshake failed ({}), falling back to relay", handshake_error);
  const std::string peer_id = rr.peer_id;
  const std::string key = rr.key;
  auto relayed = co_await Client::request_relay(std::move(rr), env);
  if (!relayed.ok()) {
    *request_failed = true;
    co_return make_error("WebRTC secure failed (" + handshake_error + "); relay fallback also failed: " +
                         relayed.error());
  }
  Stream s = std::move(relayed).value();
  auto sec = co_await Client::secure_connection(s, peer_id, signed_pk, key, env.secure);
  if (!sec.ok()) co_return sec.error_value();
  const char* label = kmr_common::config::use_websocket() ? "WebSocket" : "Relay";
  co_return outcome_of(LegResult{std::nullopt, std::move(s), label, false}, sec->peer_key);
}

}  // namespace

bool rendezvous_local_is_v4(Stream& rz) {
  if (auto* t = rz.tcp()) return t->local_addr().is_v4();
  if (auto* w = rz.ws()) return w->local_addr().is_v4();
  return true;
}

asio::awaitable<kmr_common::Status> keep_secrets_safe(Stream& rz, const std::string& key, std::string& token,
                                                      std::string& switch_code, const ReachEnv& env) {
  if (token.empty() && switch_code.empty()) co_return kmr_common::ok_status();
  std::string server_key = rendezvous_key_or_builtin(key);
  auto sec = co_await rendezvous_link::secure_connection(rz, std::move(server_key), false, *env.secure.random);
  if (!sec.ok()) co_return make_error(std::string(kSecureTcpFailed) + sec.error());
  if (*sec != rendezvous_link::LinkSecurity::kSecured) {
    KMR_LOG_WARN(logger, "rendezvous link is not encrypted, the token and switch code stay back");
    token.clear();
    switch_code.clear();
  }
  co_return kmr_common::ok_status();
}

asio::awaitable<Result<ConnectOutcome>> Client::connect_direct(DirectInputs in, ReachEnv env) {
  const auto started = env.clock->steady_now();
  bool force_relay = false;
  int32_t direct_failures = 0;
  std::string switch_digest;
  {
    auto& shared = in.session->login_config();
    std::shared_lock g(shared.mu);
    force_relay = shared.lc.relay_required;
    direct_failures = shared.lc.peer_config.direct_failures;
  }
  switch_digest = in.session->get_switch_uuid_hash();
  const DirectTimeoutInputs ti{in.is_local, in.peer_nat_type, !in.relay_server.empty(), direct_failures, in.punch_ms};
  int32_t own_nat = 0;
  if (direct_timeout_needs_own_nat(ti)) own_nat = co_await own_nat_type(env, kNatTypeQueryMs);
  const uint64_t t = direct_timeout_ms(ti, own_nat);
  KMR_LOG_INFO(logger, "peer address: {}, timeout: {}", in.peer_addr.to_string(), t);

  std::vector<Leg<LegResult>> legs;
  if (in.tcp_offered) legs.push_back(tcp_leg(in.peer_addr, in.local_addr, t, env.timers));
  if (auto p = connected_peer(in.udp)) legs.push_back(kcp_leg(in.udp, *p, t, "UDP", env.kcp));
  if (auto p = connected_peer(in.ipv6)) legs.push_back(kcp_leg(in.ipv6, *p, t, "IPv6", env.kcp));
  const uint64_t delay = get_relay_fallback_delay();
  std::optional<Result<LegResult>> raced;
  if (in.webrtc && !legs.empty()) {
    Leg<LegResult> rtc = in.webrtc->leg(std::max(delay, t));
    auto racing = race_with_fallback(std::move(rtc), std::move(legs), delay, *env.timers);
    raced.emplace(co_await std::move(racing));
  } else if (in.webrtc) {
    raced.emplace(co_await in.webrtc->leg(std::max(delay, t)));
  } else if (legs.empty()) {
    co_return make_error(std::string(kNoDirectTransport));
  } else {
    raced.emplace(co_await first_success(std::move(legs)));
  }
  Result<LegResult> won = std::move(*raced);

  if (!won.ok() || (force_relay && won->label != "WebRTC")) {
    if (!won.ok()) KMR_LOG_DEBUG(logger, "direct legs failed: {}", won.error());
    won = make_error("dropped");  // the direct stream closes here
    if (in.relay_server.empty()) co_return make_error(std::string(kNoDirectNoRelay));
    RelayRequest rr{in.relay_server, in.peer_id, in.rendezvous_server, in.key, in.token, switch_digest, true,
                    in.conn_type};
    auto relayed = co_await request_relay(std::move(rr), env);
    if (!relayed.ok()) {
      in.session->update_direct(false);
      co_return make_error(std::string(kViaRelayFailed) + relayed.error());
    }
    won = LegResult{std::nullopt, std::move(relayed).value(), "Relay", false};
  }
  LegResult leg = std::move(won).value();
  KMR_LOG_INFO(logger, "{}ms used to establish {} connection with {} punch", elapsed_ms(env, started), leg.label,
               in.kinds);
  auto sec = co_await secure_connection(leg.stream, in.peer_id, in.signed_pk, in.key, env.secure);
  if (!sec.ok() && leg.label == "WebRTC") {
    RelayRequest rr{in.relay_server, in.peer_id, in.rendezvous_server, in.key, in.token, switch_digest, true,
                    in.conn_type};
    bool request_failed = false;
    auto relayed = co_await relay_after_webrtc_handshake(sec.error(), std::move(rr), in.signed_pk, env, &request_failed);
    if (!relayed.ok()) in.session->update_direct(request_failed ? leg.direct : false);
    co_return relayed;
  }
  if (!sec.ok()) {
    in.session->update_direct(leg.direct);
    co_return sec.error_value();
  }
  KMR_LOG_DEBUG(logger, "{} punch secure_connection ok", leg.label);
  co_return outcome_of(std::move(leg), sec->peer_key);
}

namespace {

// One punch attempt while it reads the rendezvous server's answers.
struct Punch {
  PunchAttempt& a;
  const ReachEnv& env;
  std::chrono::steady_clock::time_point started;
  Stream rz;
  std::shared_ptr<WebRtcOffer> webrtc;
  std::string token;
  std::string switch_code;
  uint16_t udp_port = 0;
  bool tcp_offered = false;
  std::string kinds;
  std::deque<std::string> pending;  // remote candidates before the answer
};

// The configured rendezvous server, else the first of the others that answers.
asio::awaitable<Result<Stream>> reach_rendezvous(PunchAttempt& a, const ReachEnv& env,
                                                 std::chrono::steady_clock::time_point started, uint64_t& tcp_ms) {
  auto conn = co_await kmr_common::connect_tcp(a.rendezvous_server, kConnectTimeoutMs, *env.timers);
  tcp_ms = elapsed_ms(env, started);
  KMR_LOG_DEBUG(logger, "TCP connection establishment time used: {}ms", tcp_ms);
  bool tried_others = false;
  if (!conn.ok() && !a.other_servers.empty()) {
    std::string list;
    for (const auto& s : a.other_servers) list += (list.empty() ? "" : ", ") + s;
    KMR_LOG_INFO(logger, "try the other servers: {}", list);
    tried_others = true;
    for (const auto& s : a.other_servers) {
      const std::string host = common::host_with_port(s, common::kRendezvousPort);
      auto other = co_await kmr_common::connect_tcp(host, kConnectTimeoutMs, *env.timers);
      if (other.ok()) {
        conn = std::move(other);
        a.rendezvous_server = host;
        break;
      }
    }
  }
  if (tried_others || !a.server_configured) retest_rendezvous(env, co_await asio::this_coro::executor);
  KMR_LOG_INFO(logger, "rendezvous server: {}", a.rendezvous_server);
  if (!conn.ok()) co_return make_error(std::string(kRendezvousUnreachable) + conn.error());
  co_return Stream(std::move(conn).value());
}

// The offer carries this side's DTLS fingerprint: outside WebSocket mode it
// goes only over a link keyed with the server.
asio::awaitable<kmr_common::Status> secure_signalling(Punch& p) {
  if (!p.webrtc || kmr_common::config::use_websocket()) {
    co_return co_await keep_secrets_safe(p.rz, p.a.key, p.token, p.switch_code, p.env);
  }
  std::string server_key = rendezvous_key_or_builtin(p.a.key);
  auto sec = co_await rendezvous_link::secure_connection(p.rz, std::move(server_key), false, *p.env.secure.random);
  std::string err;
  if (!sec.ok()) {
    err = sec.error();
  } else if (*sec != rendezvous_link::LinkSecurity::kSecured) {
    err = "the rendezvous server did not complete the key exchange";
  }
  if (err.empty()) co_return kmr_common::ok_status();
  KMR_LOG_WARN(logger, "WebRTC signalling to {} cannot be encrypted, punching without WebRTC: {}",
               p.a.rendezvous_server, err);
  p.webrtc.reset();
  auto again = co_await kmr_common::connect_tcp(p.a.rendezvous_server, kConnectTimeoutMs, *p.env.timers);
  if (!again.ok()) co_return again.error_value();
  p.rz = std::move(again).value();
  co_return co_await keep_secrets_safe(p.rz, p.a.key, p.token, p.switch_code, p.env);
}

// The UDP NAT test's port, waited for a while unless securing took its own
// time; then the kinds of punch this attempt offers.
asio::awaitable<void> choose_kinds(Punch& p, bool secrets, uint64_t tcp_ms,
                                   std::chrono::steady_clock::time_point after_nat) {
  if (p.a.udp_port) {
    if (!secrets) {
      const uint64_t budget = udp_port_wait_budget_ms(tcp_ms);
      while (p.a.udp_port->get() == 0 && elapsed_ms(p.env, after_nat) < budget) co_await p.env.timers->wait(1);
    }
    p.udp_port = p.a.udp_port->get();
    if (p.a.stop_nat_test) p.a.stop_nat_test();
  }
  std::vector<std::string> kinds;
  if (p.udp_port != 0) kinds.push_back("UDP");
  p.tcp_offered = is_tcp_punch_enabled() && !p.webrtc;
  if (p.tcp_offered) kinds.push_back("TCP");
  if (p.a.ipv6) kinds.push_back("IPv6");
  if (p.webrtc) kinds.push_back("WebRTC");
  p.kinds = kinds_text(kinds);
}

kmr::RendezvousMessage punch_request(const Punch& p, int32_t nat, bool force_relay) {
  kmr::RendezvousMessage req;
  auto& ph = req.mut_punch_hole_request();
  ph.id = p.a.peer_id;
  ph.licence_key = rendezvous_key_or_builtin(p.a.key);
  ph.token = p.token;
  ph.version = std::string(protocol::kProgramVersion);
  ph.switch_code = p.switch_code;
  ph.socket_addr_v6 = p.a.ipv6_addr;
  ph.nat_type = static_cast<kmr::NatType>(nat);
  ph.conn_type = p.a.conn_type;
  ph.udp_port = p.udp_port;
  ph.upnp_port = 0;
  ph.force_relay = force_relay;
  if (p.webrtc) ph.webrtc_sdp_offer = p.webrtc->local_sdp();
  return req;
}

// The peer's WebRTC answer, then the candidates that came before it.
asio::awaitable<void> apply_answer(Punch& p, std::string answer, const char* failure) {
  auto setting = p.webrtc->set_remote_sdp(std::move(answer));
  if (auto st = co_await std::move(setting); !st.ok()) KMR_LOG_WARN(logger, "{}{}", failure, st.error());
  for (auto& c : p.pending) {
    auto adding = p.webrtc->add_remote_candidate(std::move(c));
    if (auto st = co_await std::move(adding); !st.ok()) {
      KMR_LOG_WARN(logger, "failed to add buffered WebRTC ICE candidate: {}", st.error());
    }
  }
  p.pending.clear();
}

// The punched socket aimed at the peer's address, or none when not offered.
std::shared_ptr<udp::socket> aimed(std::shared_ptr<udp::socket> s, bool usable, const SocketAddr& peer) {
  if (!usable || !s) return nullptr;
  boost::system::error_code ec;
  s->connect(peer.udp(), ec);
  if (ec) KMR_LOG_DEBUG(logger, "{}, {}:{}", ec.message(), __FILE__, __LINE__);
  return s;
}

asio::awaitable<Result<ConnectOutcome>> on_punch_hole_response(Punch& p, const kmr::PunchHoleResponse& r) {
  if (auto failure = protocol::punch_hole_failure(r)) co_return make_error(*failure);
  const SocketAddr peer = kmr_common::AddrMangle::decode(r.socket_addr.span());
  const SocketAddr peer_v6 = kmr_common::AddrMangle::decode(r.socket_addr_v6.span());
  DirectInputs d;
  d.udp = aimed(p.a.udp, p.udp_port != 0 && r.is_udp, peer);
  d.ipv6 = aimed(p.a.ipv6, !r.socket_addr_v6.empty() && peer_v6.port != 0, peer_v6);
  KMR_LOG_INFO(logger, "{} Hole Punched {} = {}", p.kinds, p.a.peer_id, peer.to_string());
  d.punch_ms = elapsed_ms(p.env, p.started);
  d.peer_nat_type = static_cast<int32_t>(protocol::punch_hole_nat_type(r));
  d.is_local = r.has_is_local() && r.is_local();
  if (p.webrtc && !r.webrtc_sdp_answer.empty()) {
    co_await apply_answer(p, r.webrtc_sdp_answer, "failed to set WebRTC answer: ");
  }
  KMR_LOG_INFO(logger, "{} ms used to {} punch hole, relay_server: {}, {}", d.punch_ms, p.kinds, r.relay_server,
               d.is_local ? std::string("is_local: true") : "nat_type: " + std::to_string(d.peer_nat_type));
  d.peer_addr = peer;
  d.local_addr = p.rz.tcp() != nullptr ? p.rz.tcp()->local_addr() : SocketAddr{};
  if (p.webrtc) p.webrtc->start_ice_bridge(std::move(p.rz), p.a.peer_id);
  d.webrtc = p.webrtc;
  d.relay_server = r.relay_server;
  d.signed_pk = r.pk;
  d.kinds = p.kinds;
  d.tcp_offered = p.tcp_offered;
  d.peer_id = p.a.peer_id;
  d.rendezvous_server = p.a.rendezvous_server;
  d.key = p.a.key;
  d.token = p.a.token;
  d.conn_type = p.a.conn_type;
  d.session = p.a.session;
  auto out = co_await Client::connect_direct(std::move(d), p.env);
  if (!out.ok()) co_return out.error_value();
  out->feedback = r.feedback;
  out->rendezvous_server = p.a.rendezvous_server;
  out->record_direct_result = true;
  co_return out;
}

// The relay the peer asked for, raced by IPv6 and by WebRTC when offered.
asio::awaitable<Result<LegResult>> race_relay(Punch& p, const kmr::RelayResponse& r) {
  const bool ipv4 = rendezvous_local_is_v4(p.rz);
  if (p.webrtc && !r.webrtc_sdp_answer.empty()) {
    co_await apply_answer(p, r.webrtc_sdp_answer, "failed to set WebRTC relay answer: ");
    p.webrtc->start_ice_bridge(std::move(p.rz), p.a.peer_id);
  } else {
    p.webrtc.reset();
  }
  std::vector<Leg<LegResult>> legs;
  legs.push_back(relay_leg(r.uuid, r.relay_server, p.a.peer_id, p.a.key, ipv4, p.a.conn_type, p.env));
  const SocketAddr peer_v6 = kmr_common::AddrMangle::decode(r.socket_addr_v6.span());
  if (p.a.ipv6 && !r.socket_addr_v6.empty() && peer_v6.port != 0) {
    boost::system::error_code ec;
    p.a.ipv6->connect(peer_v6.udp(), ec);
    if (!ec) legs.push_back(kcp_leg(p.a.ipv6, peer_v6, kConnectTimeoutMs, "IPv6", p.env.kcp));
  }
  if (!p.webrtc) co_return co_await first_success(std::move(legs));
  const uint64_t delay = get_relay_fallback_delay();
  Leg<LegResult> rtc = p.webrtc->leg(kConnectTimeoutMs);
  auto racing = race_with_fallback(std::move(rtc), std::move(legs), delay, *p.env.timers);
  co_return co_await std::move(racing);
}

asio::awaitable<Result<ConnectOutcome>> on_relay_response(Punch& p, const kmr::RelayResponse& r) {
  KMR_LOG_INFO(logger, "relay requested from peer, time used: {}ms, relay_server: {}", elapsed_ms(p.env, p.started),
               r.relay_server);
  Result<LegResult> won = co_await race_relay(p, r);
  if (!won.ok()) co_return won.error_value();
  KMR_LOG_INFO(logger, "{}ms used to establish {} connection", elapsed_ms(p.env, p.started), won->label);
  const Bytes signed_pk = r.has_pk() ? r.pk() : Bytes();
  auto sec = co_await Client::secure_connection(won->stream, p.a.peer_id, signed_pk, p.a.key, p.env.secure);
  std::optional<ConnectOutcome> secured;
  if (!sec.ok() && won->label == "WebRTC") {
    RelayRequest rr{r.relay_server, p.a.peer_id, p.a.rendezvous_server, p.a.key, p.a.token, p.switch_code, true,
                    p.a.conn_type};
    bool request_failed = false;
    auto relayed = co_await relay_after_webrtc_handshake(sec.error(), std::move(rr), signed_pk, p.env,
                                                         &request_failed);
    if (!relayed.ok()) co_return relayed.error_value();
    secured.emplace(std::move(relayed).value());
  } else if (!sec.ok()) {
    co_return sec.error_value();
  } else {
    secured.emplace(outcome_of(std::move(won).value(), sec->peer_key));
  }
  ConnectOutcome out = std::move(*secured);
  out.feedback = r.feedback;
  out.rendezvous_server = p.a.rendezvous_server;
  out.record_direct_result = false;
  co_return out;
}

// A candidate of this offer waits for the answer (the oldest make room);
// others are dropped.
void on_ice_candidate(Punch& p, const kmr::IceCandidate& ice) {
  if (p.webrtc && ice.session_key == p.webrtc->session_key() && !ice.candidate.empty()) {
    size_t evicted = 0;
    while (p.pending.size() >= kMaxPendingIceCandidates) p.pending.pop_front(), ++evicted;
    p.pending.push_back(ice.candidate);
    if (evicted > 0 && pending_full_gate.check()) {
      KMR_LOG_WARN(logger, "WebRTC ICE pending buffer full ({}), evicted {} oldest", kMaxPendingIceCandidates,
                   evicted);
    }
    return;
  }
  if (auto c = dropped_candidates_gate.check()) {
    KMR_LOG_DEBUG(logger, "dropped {} ICE candidate(s) for unexpected WebRTC session key, last: {}", *c,
                  ice.session_key);
  }
}

// The request, sent again with a longer window each time, and the server's
// answers handed to their readers until one ends the attempt.
asio::awaitable<Result<ConnectOutcome>> read_punch_answers(Punch& p, const kmr::RendezvousMessage& req) {
  for (int n = 1; n <= kPunchAttempts; ++n) {
    KMR_LOG_INFO(logger, "#{} {} punch attempt with {}, id: {}", n, p.kinds, p.a.rendezvous_server, p.a.peer_id);
    KMR_CO_TRY(co_await p.rz.send(req));
    const auto deadline = p.env.clock->steady_now() + std::chrono::milliseconds(kPunchWindowMs * n);
    for (;;) {
      const auto now = p.env.clock->steady_now();
      if (now >= deadline) break;
      const uint64_t left = std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
      auto msg = co_await rendezvous_link::recv_rendezvous_message_timeout(p.rz, left);
      if (!msg) break;
      if (msg->has_punch_hole_response()) co_return co_await on_punch_hole_response(p, msg->punch_hole_response());
      if (msg->has_relay_response()) co_return co_await on_relay_response(p, msg->relay_response());
      if (msg->has_ice_candidate()) {
        on_ice_candidate(p, msg->ice_candidate());
        continue;
      }
      KMR_LOG_ERROR(logger, "Unexpected protobuf msg received: {}", msg->debug_string());
    }
  }
  co_return make_error(std::string(kViaRendezvousFailed));
}

}  // namespace

asio::awaitable<Result<ConnectOutcome>> Client::connect(PunchAttempt a, ReachEnv env) {
  const auto started = env.clock->steady_now();
  uint64_t tcp_ms = 0;
  auto rz = co_await reach_rendezvous(a, env, started, tcp_ms);
  if (!rz.ok()) co_return rz.error_value();
  Punch p{a, env, started, std::move(rz).value(), a.webrtc, a.token, {}, 0, false, {}, {}};

  const bool force_relay = session_force_relay(a.session);
  int32_t nat = 2;
  if (!force_relay) {
    const int32_t asked = co_await own_nat_type(env, kNatTypeQueryMs);
    nat = asked == 1 || asked == 2 ? asked : 0;
  }
  p.switch_code = a.session->get_switch_uuid_hash();
  const auto after_nat = env.clock->steady_now();
  const bool secrets = !p.token.empty() || !p.switch_code.empty();
  KMR_CO_TRY(co_await secure_signalling(p));
  co_await choose_kinds(p, secrets, tcp_ms, after_nat);
  const kmr::RendezvousMessage req = punch_request(p, nat, force_relay);
  co_return co_await read_punch_answers(p, req);
}

}  // namespace marivolte::client
