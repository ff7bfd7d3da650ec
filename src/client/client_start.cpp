// Client::start and Client::connect_via_rendezvous: the entry of the connect
// chain, the preparations of the punch attempts and the direct_failures record.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/nat_test.hpp"
#include "client/reach.hpp"
#include "ipc/client.hpp"
#include "ipc/handler.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/addr.hpp"
#include "kmr_common/transport/addr_mangle.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/proxy.hpp"
#include "kmr_common/transport/webrtc/ice_servers.hpp"
#include "rendezvous_link/ipv6_punch.hpp"

namespace marivolte::client {

UdpNatTest udp_nat_test_of_the_program() {
  return [](std::shared_ptr<boost::asio::ip::udp::socket> sock, kmr_common::SocketAddr server,
            std::shared_ptr<UdpPortSlot> slot) {
    return start_udp_nat_test(std::move(sock), server, [slot](uint16_t port) { slot->set(port); });
  };
}

namespace {
namespace asio = boost::asio;
using asio::ip::udp;
using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Stream;
using kmr_common::config::LocalConfig;
const kmr_common::log::Logger logger{"vuzadozedid::client"};

asio::awaitable<common::RendezvousChoice> rendezvous_choice(const ReachEnv& env) {
  if (env.rendezvous_server) co_return co_await env.rendezvous_server();
  auto answer = co_await ipc::get_config_async("rendezvous_server", kIpcQueryTimeoutMs);
  std::optional<std::string> text;
  if (answer.ok() && *answer && !(*answer)->empty()) text = **answer;
  if (text) co_return common::choose_rendezvous_server(text, {}, {});
  co_return common::choose_rendezvous_server(std::nullopt, kmr_common::config::Config::get_rendezvous_server(),
                                             kmr_common::config::Config::get_rendezvous_servers());
}

// Incoming-only installations connect only to switch sides, with the uuid
// confirmed by this machine's background server.
asio::awaitable<bool> switch_sides_confirmed(const std::shared_ptr<SessionInterface>& session, const ReachEnv& env) {
  std::string id;
  std::optional<std::string> uuid;
  {
    auto& shared = session->login_config();
    std::shared_lock g(shared.mu);
    id = shared.lc.peer_id;
    uuid = shared.lc.switch_uuid;
  }
  if (!uuid || !ipc::parse_uuid(*uuid) || !env.check_switch_sides_uuid) co_return false;
  auto asking = env.check_switch_sides_uuid(id, *uuid);
  const bool confirmed = co_await std::move(asking);
  if (!confirmed) co_return false;
  auto& shared = session->login_config();
  std::shared_lock g(shared.mu);
  co_return shared.lc.peer_id == id && shared.lc.switch_uuid == uuid;
}

std::optional<std::pair<std::shared_ptr<udp::socket>, kmr_common::Bytes>> ipv6_punch_socket(
    const ReachEnv& env, const asio::any_io_executor& ex) {
  if (env.ipv6_socket) return env.ipv6_socket();
  auto s = rendezvous_link::new_ipv6_udp_socket(ex);
  if (!s) return std::nullopt;
  return std::pair{std::make_shared<udp::socket>(std::move(s->first)), kmr_common::AddrMangle::encode(s->second)};
}

void record_direct_result(const std::shared_ptr<SessionInterface>& session, bool direct) {
  auto& shared = session->login_config();
  std::optional<int32_t> next;
  std::string id;
  {
    std::shared_lock g(shared.mu);
    if (shared.lc.relay_required) return;
    next = direct_failures_update(direct, shared.lc.peer_config.direct_failures);
    id = shared.lc.peer_id;
  }
  if (!next) return;
  KMR_LOG_INFO(logger, "direct_failures updated to {}", *next);
  std::unique_lock g(shared.mu);
  auto stored = kmr_common::config::PeerConfig::load(id);
  stored.direct_failures = *next;
  if (auto st = kmr_common::config::PeerConfig::store(stored, id); !st.ok()) return;
  shared.lc.peer_config = std::move(stored);
}

}  // namespace

asio::awaitable<Result<ConnectOutcome>> Client::start(std::string peer, std::string key, std::string token,
                                                      kmr::ConnType conn_type,
                                                      std::shared_ptr<SessionInterface> interface, ReachEnv env) {
  interface->update_direct(std::nullopt);
  interface->update_received(false);
  auto out = co_await connect_via_rendezvous(std::move(peer), std::move(key), std::move(token), conn_type, interface,
                                             env);
  if (!out.ok()) co_return make_error(start_error_text(out.error()));
  if (out->record_direct_result) record_direct_result(interface, out->direct);
  co_return out;
}

asio::awaitable<Result<ConnectOutcome>> Client::connect_via_rendezvous(std::string peer, std::string key,
                                                                       std::string token, kmr::ConnType conn_type,
                                                                       std::shared_ptr<SessionInterface> interface,
                                                                       ReachEnv env) {
  if (kmr_common::config::is_incoming_only()) {
    const bool confirmed = co_await switch_sides_confirmed(interface, env);
    if (!confirmed) co_return make_error(std::string(kIncomingOnlyMode));
  }
  if (auto target = direct_address_target(peer)) {
    auto s = co_await kmr_common::connect_tcp_with_local(*target, std::nullopt, kConnectTimeoutMs, *env.timers);
    if (!s.ok()) co_return s.error_value();
    Stream stream(std::move(s).value());
    // Sealed with the peer's signed ephemeral key; the session loop reports
    // whether the stream ended up keyed.
    auto sec = co_await secure_address_connection(stream, *target, env.secure);
    if (!sec.ok()) co_return sec.error_value();
    co_return ConnectOutcome{std::nullopt, std::move(stream), "TCP", true, std::nullopt, 0, "", false, sec->sealed_key};
  }

  std::string id = peer;
  std::string host;
  std::optional<ServerOverride> other;
  bool force_relay = false;
  bool relay_forced_or_proxy = false;
  {
    auto& shared = interface->login_config();
    std::shared_lock g(shared.mu);
    other = shared.lc.server_override;
    force_relay = shared.lc.relay_required;
    relay_forced_or_proxy = shared.lc.relay_or_proxy;
  }
  if (other) {
    id = other->id;
    host = other->server;
    key = other->key;
    token.clear();
  }
  std::vector<std::string> others;
  bool configured = true;
  if (host.empty()) {
    auto choice = co_await rendezvous_choice(env);
    host = choice.current;
    others = std::move(choice.others);
    configured = choice.current_was_listed || others.empty();
  }
  host = rendezvous_host(host);

  const auto ex = co_await asio::this_coro::executor;
  PunchAttempt main;
  main.peer_id = id;
  main.rendezvous_server = host;
  main.other_servers = others;
  main.server_configured = configured;
  main.key = key;
  main.token = token;
  main.conn_type = conn_type;
  main.session = interface;

  if (LocalConfig::get_bool_option("enable-udp-punch") && !force_relay && env.udp_nat_test) {
    auto server = co_await kmr_common::lookup_host(host, 1000, *env.timers);
    if (server.ok()) {
      auto sock = std::make_shared<udp::socket>(ex);
      boost::system::error_code ec;
      sock->open(server->is_v4() ? udp::v4() : udp::v6(), ec);
      if (!ec) sock->bind(server->unspecified_of_family().udp(), ec);
      if (!ec) {
        main.udp = sock;
        main.udp_port = std::make_shared<UdpPortSlot>();
        main.stop_nat_test = env.udp_nat_test(sock, *server, main.udp_port);
      }
    }
  }
  if (LocalConfig::get_bool_option("enable-ipv6-punch") && !force_relay) {
    if (!env.ipv6_socket) {
      asio::co_spawn(ex, rendezvous_link::test_ipv6_locally(rendezvous_link::default_stun_servers()),
                     asio::detached);
    }
    if (auto v6 = ipv6_punch_socket(env, ex)) {
      main.ipv6 = std::move(v6->first);
      main.ipv6_addr = std::move(v6->second);
    }
  }

  if (env.webrtc_offer && LocalConfig::get_bool_option("enable-webrtc") && !kmr_common::config::Config::has_proxy() &&
      (!relay_forced_or_proxy || kmr_common::webrtc::has_turn_server())) {
    auto offering = env.webrtc_offer(relay_forced_or_proxy, kConnectTimeoutMs);
    auto offer = co_await std::move(offering);
    if (offer.ok()) {
      main.webrtc = std::move(offer).value();
    } else {
      KMR_LOG_WARN(logger, "webrtc offerer setup failed: {}", offer.error());
    }
  }

  if (force_relay || (!main.webrtc && !main.udp) || !is_tcp_punch_enabled()) {
    co_return co_await connect(std::move(main), env);
  }
  const bool with_webrtc = static_cast<bool>(main.webrtc);
  // A second attempt offering TCP punching only, raced against the main one.
  PunchAttempt tcp_only;
  tcp_only.peer_id = main.peer_id;
  tcp_only.rendezvous_server = main.rendezvous_server;
  tcp_only.other_servers = main.other_servers;
  tcp_only.server_configured = main.server_configured;
  tcp_only.key = main.key;
  tcp_only.token = main.token;
  tcp_only.conn_type = main.conn_type;
  tcp_only.session = main.session;
  if (with_webrtc) {
    std::vector<Leg<ConnectOutcome>> fallback;
    fallback.push_back(connect(std::move(tcp_only), env));
    Leg<ConnectOutcome> first = connect(std::move(main), env);
    auto racing = race_with_fallback(std::move(first), std::move(fallback), get_relay_fallback_delay(), *env.timers);
    co_return co_await std::move(racing);
  }
  std::vector<Leg<ConnectOutcome>> attempts;
  attempts.push_back(connect(std::move(main), env));
  attempts.push_back(connect(std::move(tcp_only), env));
  co_return co_await first_success(std::move(attempts));
}

}  // namespace marivolte::client
