// Client::request_relay and Client::connect_relay.
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "client/reach.hpp"
#include "client/rendezvous_secrets.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/addr.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/connect.hpp"
#include "kmr_common/transport/ws_addr.hpp"
#include "protocol/rendezvous_rules.hpp"
#include "rendezvous_link/secure_link.hpp"

namespace marivolte::client {
namespace {
namespace asio = boost::asio;
using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Stream;
const kmr_common::log::Logger logger{"vuzadozedid::client"};
}  // namespace

asio::awaitable<Result<Stream>> Client::request_relay(RelayRequest r, ReachEnv env) {
  for (int n = 1; n <= kRelayAttempts; ++n) {
    auto conn = co_await kmr_common::connect_tcp(r.rendezvous_server, kConnectTimeoutMs, *env.timers);
    if (!conn.ok()) co_return make_error(std::string(kRendezvousUnreachable) + conn.error());
    Stream rz = std::move(conn).value();
    std::string token = r.token;
    std::string switch_code = r.switch_digest;
    KMR_CO_TRY(co_await keep_secrets_safe(rz, r.key, token, switch_code, env));
    const bool ipv4 = rendezvous_local_is_v4(rz);
    const std::string uuid = boost::uuids::to_string(boost::uuids::random_generator()());
    KMR_LOG_INFO(logger, "#{} request relay attempt, id: {}, uuid: {}, relay_server: {}, secure: {}", n, r.peer_id,
                 uuid, r.relay_server, r.secure);
    kmr::RendezvousMessage msg;
    auto& rr = msg.mut_request_relay();
    rr.id = r.peer_id;
    rr.uuid = uuid;
    rr.relay_server = r.relay_server;
    rr.secure = r.secure;
    rr.token = std::move(token);
    rr.switch_code = std::move(switch_code);
    KMR_CO_TRY(co_await rz.send(msg));
    auto answer = co_await rendezvous_link::recv_rendezvous_message_timeout(rz, kConnectTimeoutMs);
    if (!answer || !answer->has_relay_response()) continue;
    const auto& resp = answer->relay_response();
    if (!resp.refuse_reason.empty()) co_return make_error(resp.refuse_reason);
    co_return co_await connect_relay(uuid, r.relay_server, r.peer_id, r.key, ipv4, r.conn_type, env);
  }
  co_return make_error(std::string(kRelayTimeout));
}

asio::awaitable<Result<Stream>> Client::connect_relay(std::string uuid, std::string relay_server, std::string peer_id,
                                                      std::string key, bool ipv4, kmr::ConnType conn_type,
                                                      ReachEnv env) {
  KMR_CO_TRY(protocol::check_relay_uuid(uuid));
  std::string target = protocol::relay_server_with_port(relay_server);
  const bool keep = ipv4 || (kmr_common::config::Config::has_proxy() &&
                             kmr_common::is_ws_endpoint(kmr_common::get_ws_url(target)));
  target = kmr_common::ipv4_target_to_dns_name(target, keep);
  auto conn = co_await kmr_common::connect_tcp(target, kConnectTimeoutMs, *env.timers);
  if (!conn.ok()) co_return make_error(std::string(kRelayUnreachable) + conn.error());
  Stream relay = std::move(conn).value();
  // The relay's first frame from us; no key exchange with the relay itself:
  // the peers key the spliced stream between themselves.
  kmr::RendezvousMessage msg;
  auto& rr = msg.mut_request_relay();
  rr.id = std::move(peer_id);
  rr.uuid = std::move(uuid);
  rr.licence_key = rendezvous_key_or_builtin(key);
  rr.conn_type = conn_type;
  KMR_CO_TRY(co_await relay.send(msg));
  co_return std::move(relay);
}

}  // namespace marivolte::client
