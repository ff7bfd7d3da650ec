#include "client/hc_connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/server_addr.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/connect.hpp"
#include "protocol/rendezvous_rules.hpp"
#include "rendezvous_link/secure_link.hpp"

namespace marivolte::client {
namespace {

namespace asio = boost::asio;
using kmr_common::make_error;
const kmr_common::log::Logger logger{"vuzadozedid::client"};

std::string key_for(const HcEnv& env) {
  std::string key = env.server_key ? env.server_key() : std::string();
  if (!key.empty()) return key;
  return common::get_server_key(true, {});
}

}  // namespace

asio::awaitable<kmr_common::Status> run_hc_connection(std::string server, std::string token,
                                                      std::shared_ptr<StopSignal> stop, HcEnv env) {
  using namespace asio::experimental::awaitable_operators;
  auto last_received = env.clock->steady_now();
  int64_t keep_alive_ms = kHcDefaultKeepAliveMs;
  const std::string target = common::host_with_port(server, common::kRendezvousPort);
  auto connected = co_await kmr_common::connect_tcp(target, kHcConnectTimeoutMs, *env.timers);
  if (!connected.ok()) co_return connected.error_value();
  kmr_common::Stream stream = std::move(connected).value();
  auto secured = co_await rendezvous_link::secure_connection(stream, key_for(env), false, *env.rng);
  if (!secured.ok()) co_return secured.error_value();
  if (*secured != rendezvous_link::LinkSecurity::kSecured) co_return make_error(std::string(kHcNotSecured));
  kmr::RendezvousMessage hc;
  hc.mut_hc().token = token;
  if (auto sent = co_await stream.send(hc); !sent.ok()) co_return sent;

  for (;;) {
    auto event = co_await (stop->wait() || kmr_common::within(*env.timers, kHcTickMs, stream.next()));
    if (event.index() == 0) {
      KMR_LOG_DEBUG(logger, "HC connection is closed as controlling connection exits");
      co_return kmr_common::ok_status();
    }
    auto& frame = std::get<1>(event);
    if (!frame.ok() && frame.error() == kmr_common::kDeadlineElapsed) {
      const auto silent =
          std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->steady_now() - last_received).count();
      if (protocol::health_check_timed_out(silent, keep_alive_ms)) co_return make_error(std::string(kHcTimeout));
      continue;
    }
    if (!frame.ok()) co_return frame.error_value();
    if (!frame->has_value()) co_return make_error(std::string(kHcResetByPeer));
    last_received = env.clock->steady_now();
    const kmr_common::Bytes& bytes = **frame;
    if (bytes.empty()) {
      // The server's heartbeat: echoed the way the registration link does.
      if (auto sent = co_await stream.send_raw(kmr_common::Bytes()); !sent.ok()) co_return sent;
      continue;
    }
    auto msg = kmr::RendezvousMessage::parse_from_bytes(bytes);
    if (!msg.ok()) co_return msg.error_value();
    if (msg->has_register_pk_response()) protocol::apply_keep_alive(msg->register_pk_response().keep_alive, keep_alive_ms);
  }
}

std::optional<HcConnection> start_hc_connection(const asio::any_io_executor& ex, std::string server,
                                                std::string token, bool enabled, HcEnv env) {
  if (!enabled || server.empty() || token.empty()) return std::nullopt;
  auto stop = StopSignal::make(ex);
  asio::co_spawn(
      ex,
      [](std::string s, std::string t, std::shared_ptr<StopSignal> st, HcEnv e) -> asio::awaitable<void> {
        auto r = co_await run_hc_connection(std::move(s), std::move(t), std::move(st), std::move(e));
        if (!r.ok()) KMR_LOG_DEBUG(logger, "{}, {}:{}:{}", r.error(), logger.target(), __FILE__, __LINE__);
      }(std::move(server), std::move(token), stop, std::move(env)),
      asio::detached);
  return HcConnection(std::move(stop));
}

}  // namespace marivolte::client
