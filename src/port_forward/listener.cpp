#include "port_forward/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

#include "client/program_env.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "port_forward/legacy_relay.hpp"
#include "port_forward_mux/fair_race.hpp"

namespace marivolte::port_forward {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using client::SessionCommand;
using port_forward_mux::Branch;
using port_forward_mux::TunnelState;

const kmr_common::log::Logger logger{"vuzadozedid::port_forward"};

std::string endpoint_text(const tcp::endpoint& ep) {
  const auto a = ep.address();
  return (a.is_v6() ? "[" + a.to_string() + "]" : a.to_string()) + ":" + std::to_string(ep.port());
}

}  // namespace

asio::awaitable<kmr_common::Status> listen_port_forward(std::string peer_id, protocol::SecretBytes password,
                                                        int32_t local_port, std::string remote_host,
                                                        int32_t remote_port, client::SessionCommandReceiver commands,
                                                        std::string key, std::string token,
                                                        std::shared_ptr<client::SessionInterface> session,
                                                        std::optional<RdpCredentials> rdp) {
  ListenerArgs a{std::move(peer_id), std::move(password), local_port,       std::move(remote_host), remote_port,
                 std::move(commands), std::move(key),     std::move(token), std::move(session),     std::move(rdp)};
  PortForwardEnv env = program_port_forward_env();
  co_return co_await run_port_forward_listener(std::move(a), std::move(env));
}

PortForwardEnv program_port_forward_env() {
  // The program's own connect chain pieces, as a session's loop has them;
  // the companion is the HC connection the server asks for in its feedback.
  PortForwardEnv env;
  client::LoopEnv loop = client::program_loop_env();
  env.reach = std::move(loop.reach);
  env.companion = std::move(loop.health_check);
  return env;
}

asio::awaitable<kmr_common::Status> run_port_forward_listener(ListenerArgs a, PortForwardEnv env) {
  // Only the loopback address: the forwarded target must not become reachable
  // from the network through this machine.
  auto bound = co_await kmr_common::new_listener("127.0.0.1:" + std::to_string(a.local_port), true, *env.timers);
  if (!bound.ok()) co_return kmr_common::make_error(bound.error());
  tcp::acceptor acceptor = std::move(bound).value();
  boost::system::error_code ec;
  const tcp::endpoint local_ep = acceptor.local_endpoint(ec);
  KMR_LOG_INFO(logger, "listening on port {}", endpoint_text(local_ep));
  const bool is_rdp = a.local_port == 0;

  std::unique_ptr<platform::SystemCommands> own_commands;
  if (env.commands == nullptr) {
    own_commands = platform::make_system_commands();
    env.commands = own_commands.get();
  }
  if (is_rdp) launch_rdp_client(local_ep.port(), a.rdp, *env.commands);

  port_forward_mux::TunnelSignals signals = port_forward_mux::new_tunnel_signals();
  bool close_requested = false;
  StepInputs step{a.peer_id,   protocol::SecretText(std::string(a.password.span().begin(), a.password.span().end())),
                  a.key,       a.token,
                  is_rdp,      a.session,
                  &a.commands, a.remote_host,
                  a.remote_port, &close_requested,
                  std::make_shared<ShownConnections>(a.session)};
  auto ex = co_await asio::this_coro::executor;
  port_forward_mux::FairOrder order;
  bool end = false;
  while (!end) {
    std::optional<std::pair<boost::system::error_code, tcp::socket>> accepted;
    std::optional<std::optional<SessionCommand>> command;
    const std::vector<Branch> inputs{
        [&]() -> asio::awaitable<void> {
          auto [aec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          accepted.emplace(aec, std::move(s));
        },
        [&]() -> asio::awaitable<void> { command.emplace(co_await a.commands.next()); }};
    const size_t won = co_await port_forward_mux::fair_race(inputs, order);
    if (won != 1 && command && !*command) command.reset();
    for (size_t i : port_forward_mux::examine_order(won, inputs.size(), order)) {
      if (end) break;
      if (i == 0 && accepted) {
        if (accepted->first) continue;  // dropped; the next turn accepts again
        tcp::socket client = std::move(accepted->second);
        boost::system::error_code pec;
        const std::string addr = endpoint_text(client.remote_endpoint(pec));
        KMR_LOG_INFO(logger, "new connection from {}", addr);
        bool multiplex_switch = true;
        {
          auto& sh = a.session->login_config();
          std::shared_lock g(sh.mu);
          multiplex_switch = sh.lc.port_forward_mux_switch;
        }
        TunnelState state = multiplex_switch ? signals.state.get() : TunnelState::legacy();
        if (state.kind == TunnelState::Kind::kMultiplexed) {
          auto st = port_forward_mux::PortForwardMux::open_channel(state.mux, a.remote_host, a.remote_port,
                                                                   std::move(client), {});
          if (!st.ok()) KMR_LOG_DEBUG(logger, "cannot open channel for {}: {}", addr, st.error());
          continue;
        }
        close_requested = false;
        if (state.kind != TunnelState::Kind::kLegacy) {
          const bool close = co_await establish_tunnel(step, std::move(client), addr, signals, env);
          if (close) end = true;
          continue;
        }
        auto peer = co_await open_peer_connection(step, client, addr, env);
        if (peer.ok() && *peer) {
          LoggedIn& li = **peer;
          asio::co_spawn(ex,
                         run_accepted_forward(a.session, std::move(client), std::move(li.peer), addr,
                                              std::move(li.shown)),
                         asio::detached);
        } else if (close_requested) {
          end = true;
        } else if (!peer.ok()) {
          a.session->on_establish_connection_error(peer.error());
        }
      } else if (i == 1 && command) {
        // No sender left: nothing can ask for anything any more, so it ends
        // the listener as Close does instead of answering every turn.
        if (!*command || std::holds_alternative<SessionCommand::Close>((*command)->value)) {
          end = true;
          break;
        }
        if (std::holds_alternative<SessionCommand::NewRdp>((*command)->value)) {
          std::puts("receive run_rdp from ui_receiver");
          std::fflush(stdout);
          launch_rdp_client(local_ep.port(), a.rdp, *env.commands);
        }
        client::wipe_secrets(**command);
      }
    }
  }
  co_return kmr_common::ok_status();
}

}  // namespace marivolte::port_forward
