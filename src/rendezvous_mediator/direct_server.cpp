#include "rendezvous_mediator/direct_server.hpp"

#include "kmr_common/transport/port_number.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <optional>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/close_on_exec.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/own_strand.hpp"
#include "rendezvous_mediator/mediator.hpp"

namespace marivolte::rendezvous_mediator {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;
const kmr_common::log::Logger logger{"vuzadozedid::rendezvous_mediator"};
kmr_common::config::LogThrottle bind_failure_gate{std::chrono::seconds(60)};

asio::awaitable<kmr_common::Result<tcp::socket>> accept_one(tcp::acceptor& listener) {
  auto [ec, s] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return kmr_common::make_error(ec.message());
  kmr_common::close_on_exec(s.native_handle());
  co_return std::move(s);
}

asio::awaitable<void> serve_direct(StreamAcceptor* acceptor, kmr_common::FramedStream stream, kmr_common::SocketAddr peer) {
  PeerGrants none;
  none.direct_port = true;
  // Keyed as a brokered stream is: a peer dialling the address cannot check
  // our identity, but nobody on the path reads the session.
  auto r = co_await acceptor->create_tcp_connection(kmr_common::Stream(std::move(stream)), peer, true, none);
  if (!r.ok()) KMR_LOG_DEBUG(logger, "{:?}, {}:{}", r.error(), logger.target(), __FILE__);
}
}  // namespace

uint16_t direct_access_port(std::string_view option) {
  const auto v = kmr_common::parse_port_number(option);
  return v && *v != 0 ? *v : kDirectAccessPort;
}

namespace {
asio::awaitable<void> direct_loop(DirectServerEnv env) {
  auto get = [&](std::string_view k) {
    return env.get_option ? env.get_option(k) : kmr_common::config::Config::get_option(k);
  };
  auto ex = co_await asio::this_coro::executor;
  std::optional<tcp::acceptor> listener;
  uint16_t port = 0;
  auto stop_listening = [&] {
    listener.reset();
    if (env.on_listening) env.on_listening(0);
  };
  for (;;) {
    const bool disabled = get("direct-server") != "Y" || get("stop-service") == "Y";
    if (!disabled && !listener) {
      port = direct_access_port(get("direct-access-port"));
      auto l = kmr_common::new_dual_stack_listener(ex, port);
      if (l.ok()) {
        listener.emplace(std::move(l).value());
        boost::system::error_code ec;
        KMR_LOG_INFO(logger, "Direct server listening on: {}",
                     kmr_common::SocketAddr::from(listener->local_endpoint(ec)).to_string());
        if (env.on_listening) env.on_listening(port);
      } else if (auto line = bind_failure_gate.line("Failed to start direct server on port: " +
                                                    std::to_string(port) + ", error: " + l.error())) {
        KMR_LOG_ERROR(logger, "{}", *line);
      }
    }
    if (listener) {
      if (disabled || direct_access_port(get("direct-access-port")) != port) {
        KMR_LOG_INFO(logger, "Exit direct access listen");
        stop_listening();
        continue;
      }
      // within(): a connection accepted as the time runs out is still served.
      auto accepted = co_await kmr_common::within(*env.timers, 1000, accept_one(*listener));
      if (!accepted.ok()) {
        co_await env.timers->wait(100);
        continue;
      }
      tcp::socket s = std::move(accepted).value();
      boost::system::error_code ec;
      s.set_option(tcp::no_delay(true), ec);
      if (env.send_buffer_bytes > 0) s.set_option(asio::socket_base::send_buffer_size(env.send_buffer_bytes), ec);
      const auto peer = normalize_addr(kmr_common::SocketAddr::from(s.remote_endpoint(ec)));
      KMR_LOG_INFO(logger, "direct access from {}", peer.to_string());
      auto fs = kmr_common::FramedStream::from_socket(std::move(s), *env.timers);
      if (fs.ok() && env.acceptor != nullptr) {
        // Off this loop's strand: the accept loop never waits behind a stream.
        asio::co_spawn(kmr_common::own_strand(ex), serve_direct(env.acceptor, std::move(fs).value(), peer),
                       asio::detached);
      }
      continue;
    }
    co_await env.timers->wait(1000);
  }
}
}  // namespace

asio::awaitable<void> direct_server(DirectServerEnv env) {
  // The loop races each accept against its time-out: on a multi-threaded
  // runtime it runs on a strand, wherever it was spawned.
  const auto strand = kmr_common::own_strand(co_await asio::this_coro::executor);
  co_await asio::co_spawn(strand, direct_loop(std::move(env)), asio::use_awaitable);
}

}  // namespace marivolte::rendezvous_mediator
