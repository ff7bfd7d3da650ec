#include "server/url_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include "ipc/connection.hpp"
#include "ipc/server.hpp"
#include "kmr_common/log/log.hpp"
#include "common/session_events.hpp"

namespace marivolte::server {
namespace {

namespace asio = boost::asio;
const kmr_common::log::Logger logger{"vuzadozedid::server"};

}  // namespace

std::string url_scheme_event(std::string_view url) {
  nlohmann::ordered_json j;
  j["name"] = session_events::on_url_scheme_received;
  j["url"] = std::string(url);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::awaitable<void> start_ipc_url_server(UrlLinkHooks hooks) {
  KMR_LOG_DEBUG(logger, "Start an ipc server for listening to url schemes");
  auto listener = co_await ipc::new_listener("_url");
  if (!listener.ok()) {
    KMR_LOG_ERROR(logger, "{}", listener.error());
    co_return;
  }
  if (hooks.on_listening) hooks.on_listening();
  ipc::AcceptBackoff backoff;
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!co_await backoff.after_error(ec, *listener, "Couldn't get url client: ", *hooks.timers)) co_return;
      continue;
    }
    backoff.reset();
    auto c = ipc::IpcConnection::from_socket(std::move(socket), "_url");
    // Only this user's processes may hand links to the main window.
    if (!ipc::admit_connection(c, "_url")) continue;
    auto got = co_await kmr_common::within(*hooks.timers, kUrlLinkWaitMs, c.next());
    if (!got.ok()) {
      if (got.error() != kmr_common::kDeadlineElapsed && got.error() != ipc::kResetByPeer) {
        KMR_LOG_ERROR(logger, "{}", got.error());
      }
      continue;
    }
    if (!*got) continue;
    if (auto* link = std::get_if<ipc::data::UrlLink>(&**got)) {
      const bool pushed = hooks.push_global_event && hooks.push_global_event("main", url_scheme_event(link->value));
      if (!pushed) KMR_LOG_WARN(logger, "No main window app found!");
    } else {
      KMR_LOG_WARN(logger, "An unexpected data was sent to the ipc url server.");
    }
  }
}

void start_ipc_url_server_blocking(UrlLinkHooks hooks, std::stop_token stop) {
  asio::io_context io;
  asio::co_spawn(io, start_ipc_url_server(std::move(hooks)), asio::detached);
  // The process's end stops the loop; the listener and its socket go with io.
  std::stop_callback on_stop(stop, [&io] { io.stop(); });
  io.run();
}

}  // namespace marivolte::server
