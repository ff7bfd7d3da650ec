#include "rendezvous_mediator/mediator_start.hpp"

#include <boost/asio/this_coro.hpp>

#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::rendezvous_mediator {
namespace {
namespace asio = boost::asio;
using Config = kmr_common::config::Config;
const kmr_common::log::Logger logger{"vuzadozedid::rendezvous_mediator"};
}  // namespace

bool udp_mode() {
  return !Config::has_proxy() && !kmr_common::config::use_websocket() && Config::get_option("disable-udp") != "Y";
}

asio::awaitable<kmr_common::Status> start_mediator(std::string host, MediatorEnv env) {
  KMR_LOG_INFO(logger, "start rendezvous mediator of {}", host);
  const auto ex = co_await asio::this_coro::executor;
  // `env` lives in this frame for as long as the loop runs; each task copies it.
  RecordHandler handle = [ex, &env](kmr::RendezvousMessage msg, const RendezvousMediator& m) {
    dispatch(ex, std::move(msg), m, env.requests);
  };
  if (udp_mode()) co_return co_await start_udp(std::move(host), std::move(handle), env.loop);
  co_return co_await start_tcp(std::move(host), std::move(handle), env.loop, env.requests.server_key);
}

}  // namespace marivolte::rendezvous_mediator
