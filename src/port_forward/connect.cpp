#include "port_forward/connect.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/connection_checks.hpp"
#include "client/io_loop.hpp"
#include "client/login_exchange.hpp"
#include "kmr_common/log/log.hpp"
#include "port_forward/legacy_relay.hpp"
#include "port_forward_mux/fair_race.hpp"

namespace marivolte::port_forward {

namespace {

namespace asio = boost::asio;
using client::SessionCommand;
using port_forward_mux::Branch;

const kmr_common::log::Logger logger{"vuzadozedid::port_forward"};

asio::awaitable<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

void write_target(client::SessionInterface& s, const StepInputs& in, bool multiplex) {
  auto& sh = s.login_config();
  std::unique_lock g(sh.mu);
  sh.lc.port_forward_target = {in.remote_host, in.remote_port};
  sh.lc.port_forward_multiplex = multiplex;
}

asio::awaitable<void> login_from_ui(const StepInputs& in, bool multiplex, SessionCommand::Login login,
                                    const kmr::Hash& hash, kmr_common::Stream& stream) {
  {
    auto& sh = in.session->login_config();
    std::unique_lock g(sh.mu);
    sh.lc.login_hash = hash;
  }
  write_target(*in.session, in, multiplex);
  client::StreamSender sender(stream);
  co_await client::send_login(*in.session, std::move(login.os_username), std::move(login.os_password),
                              std::move(login.password), login.remember, sender);
}

asio::awaitable<void> handle_forward_hash(const StepInputs& in, bool multiplex,
                                          std::optional<SessionCommand::Login> pending, const kmr::Hash& hash,
                                          kmr_common::Stream& stream) {
  if (pending) {
    co_await login_from_ui(in, multiplex, std::move(*pending), hash, stream);
    co_return;
  }
  write_target(*in.session, in, multiplex);
  client::StreamSender sender(stream);
  std::string preset(in.preset_password.view());
  (void)co_await client::handle_password_challenge(*in.session, std::move(preset), hash, sender);
}

void wipe_login(std::optional<SessionCommand::Login>& l) {
  if (!l) return;
  SessionCommand c(std::move(*l));
  client::wipe_secrets(c);
  l.reset();
}

// The person's answer about a connection without end-to-end encryption.
asio::awaitable<bool> insecure_check(const StepInputs& in, const PortForwardEnv& env, kmr_common::Stream& stream) {
  if (env.insecure_check) co_return co_await env.insecure_check(*in.commands);
  co_return co_await client::ask_insecure_connection(*in.session, *in.commands, &stream);
}

using LoginResult = kmr_common::Result<std::optional<LoggedIn>>;
// A reader's verdict: nothing while the login goes on, else the step's end.
using TurnEnd = std::optional<LoginResult>;

TurnEnd ended() { return LoginResult(std::optional<LoggedIn>()); }
TurnEnd failed(std::string text) { return LoginResult(kmr_common::make_error(std::move(text))); }

// The login step's state between the turns of its wait.
struct Login {
  const StepInputs& in;
  asio::ip::tcp::socket& local;
  bool multiplex;
  const PortForwardEnv& env;
  std::optional<LoggedIn> out;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kRelayChunkBytes);
  bool received = false;
  std::optional<kmr::Hash> last_hash{};
  std::optional<SessionCommand::Login> pending{};
  kmr_common::Stream& stream() { return out->peer.stream; }
};

// What one turn brought from the peer, the UI's commands and the local socket.
constexpr size_t kTurnInputs = 3;
struct Turn {
  std::optional<kmr_common::NextFrame> frame;
  std::optional<std::optional<SessionCommand>> command;
  std::optional<std::pair<boost::system::error_code, size_t>> chunk;
};

asio::awaitable<kmr_common::Result<client::ConnectOutcome>> connect_peer(const StepInputs& in,
                                                                         const PortForwardEnv& env) {
  const auto type = in.is_rdp ? kmr::ConnType::RDP : kmr::ConnType::PORT_FORWARD;
  if (env.connect) {
    auto c = env.connect(in.peer_id, in.key, in.token, type, in.session);
    co_return co_await std::move(c);
  }
  auto c = client::Client::start(in.peer_id, in.key, in.token, type, in.session, env.reach);
  co_return co_await std::move(c);
}

asio::awaitable<TurnEnd> on_peer_message(Login& l, const kmr::Message& msg) {
  if (msg.has_hash()) {
    // One challenge per connection; each repeat would cost a login.
    if (l.last_hash) co_return std::nullopt;
    l.last_hash = msg.hash();
    auto taken = std::move(l.pending);
    l.pending.reset();
    co_await handle_forward_hash(l.in, l.multiplex, std::move(taken), *l.last_hash, l.stream());
  } else if (msg.has_login_response()) {
    const auto& r = msg.login_response();
    client::on_login_response_trusted_device(*l.in.session, r);
    if (r.has_error()) {
      if (client::handle_login_error(*l.in.session, r.error())) co_return std::nullopt;
      co_return ended();
    }
    if (r.has_peer_info()) {
      const auto& pi = r.peer_info();
      l.in.session->handle_forward_peer_info(pi);
      l.out->peer_multiplexes = pi.features.has() && pi.features.get().port_forward_mux;
      co_return LoginResult(std::move(l.out));
    }
  } else if (msg.has_test_delay()) {
    client::StreamSender sender(l.stream());
    co_await client::echo_test_delay(*l.in.session, msg.test_delay(), sender);
  }
  co_return std::nullopt;
}

asio::awaitable<TurnEnd> on_frame(Login& l, const kmr_common::NextFrame& frame) {
  if (!frame.ok()) {
    if (frame.error() == kmr_common::kDeadlineElapsed) co_return failed(std::string(kLoginTimeout));
    co_return failed("Connection closed: " + frame.error());
  }
  if (!frame.value()) co_return failed(std::string(kLoginReset));
  if (!l.received) {
    l.received = true;
    l.in.session->update_received(true);
  }
  auto msg = kmr::Message::parse_from_bytes(*frame.value());
  if (!msg.ok()) co_return failed(msg.error());
  co_return co_await on_peer_message(l, *msg);
}

asio::awaitable<TurnEnd> on_command(Login& l, std::optional<SessionCommand>& command) {
  // A queue without senders would answer every turn at once: it ends the
  // step as Close does.
  if (!command || std::holds_alternative<SessionCommand::Close>(command->value)) {
    *l.in.close_requested = true;
    co_return ended();
  }
  SessionCommand& c = *command;
  if (auto* login = std::get_if<SessionCommand::Login>(&c.value)) {
    if (l.last_hash) {
      co_await login_from_ui(l.in, l.multiplex, std::move(*login), *l.last_hash, l.stream());
    } else {
      wipe_login(l.pending);
      l.pending = std::move(*login);
    }
  } else if (auto* m = std::get_if<SessionCommand::Message>(&c.value)) {
    if (m->msg.has_auth_2fa()) client::note_two_factor_answer(*l.in.session, m->msg.auth_2fa());
    auto st = co_await l.stream().send(m->msg);
    if (!st.ok()) {
      KMR_LOG_DEBUG(logger, "{}, vuzadozedid::port_forward:src/port_forward/connect.cpp:{}:1", st.error(), __LINE__);
    }
  }
  client::wipe_secrets(c);
  co_return std::nullopt;
}

// Bytes the local client sends before the login are kept for the tunnel.
TurnEnd on_local_chunk(Login& l, const std::pair<boost::system::error_code, size_t>& chunk) {
  if (chunk.first || chunk.second == 0) {
    if (!l.multiplex) return ended();
    l.out->local_gone = true;
    return std::nullopt;
  }
  l.out->local_buffer.insert(l.out->local_buffer.end(), l.buf.begin(),
                             l.buf.begin() + static_cast<std::ptrdiff_t>(chunk.second));
  return std::nullopt;
}

// One wait on the three inputs; a wait cut short by another input's win
// tells nothing about its source.
asio::awaitable<Turn> next_turn(Login& l, port_forward_mux::FairOrder& order, size_t& won) {
  Turn t;
  const size_t room = kMaxLoginBufferBytes - std::min(kMaxLoginBufferBytes, l.out->local_buffer.size());
  const bool read_local = !l.out->local_gone && room > 0;
  const std::vector<Branch> inputs{
      [&]() -> asio::awaitable<void> {
        t.frame.emplace(co_await kmr_common::within(*l.env.timers, kLoginTurnTimeoutMs, l.stream().next()));
      },
      [&]() -> asio::awaitable<void> { t.command.emplace(co_await l.in.commands->next()); },
      [&]() -> asio::awaitable<void> {
        if (!read_local) co_return co_await forever();
        auto [ec, n] = co_await l.local.async_read_some(asio::buffer(l.buf.data(), std::min(l.buf.size(), room)),
                                                        asio::as_tuple(asio::use_awaitable));
        t.chunk.emplace(ec, n);
      }};
  won = co_await port_forward_mux::fair_race(inputs, order);
  if (won != 0 && t.frame && !(t.frame->ok() && t.frame->value())) t.frame.reset();
  if (won != 1 && t.command && !*t.command) t.command.reset();
  if (won != 2 && t.chunk && (t.chunk->first || t.chunk->second == 0)) t.chunk.reset();
  co_return t;
}

// The turns until a reader ends the step; a login the UI left waiting is
// wiped whichever way it ends.
asio::awaitable<LoginResult> login_turns(Login& l) {
  port_forward_mux::FairOrder order;
  for (;;) {
    size_t won = 0;
    Turn t = co_await next_turn(l, order, won);
    for (size_t i : port_forward_mux::examine_order(won, kTurnInputs, order)) {
      TurnEnd end;
      if (i == 0 && t.frame) end = co_await on_frame(l, *t.frame);
      if (i == 1 && t.command) end = co_await on_command(l, *t.command);
      if (i == 2 && t.chunk) end = on_local_chunk(l, *t.chunk);
      if (end) {
        wipe_login(l.pending);
        co_return std::move(*end);
      }
    }
  }
}

}  // namespace

asio::awaitable<kmr_common::Result<std::optional<LoggedIn>>> connect_and_login(const StepInputs& in,
                                                                               asio::ip::tcp::socket& local,
                                                                               bool multiplex,
                                                                               const PortForwardEnv& env) {
  auto connected = co_await connect_peer(in, env);
  if (!connected.ok()) co_return kmr_common::make_error(connected.error());
  Login l{in, local, multiplex, env, LoggedIn{nullptr, std::move(connected).value(), {}, false, false}};
  kmr_common::Stream& stream = l.stream();
  client::prepare_trusted_device_attempt(*in.session, l.out->peer.peer_key, stream.is_keyed());
  in.session->update_direct(l.out->peer.direct);
  // The window's tab shows the connection as the other session kinds' do.
  if (in.shown) l.out->shown = in.shown->show(stream.is_keyed(), l.out->peer.direct, l.out->peer.label);

  // As for every other session kind: asked before the login leaves.
  if (!stream.is_keyed()) {
    const bool go_on = co_await insecure_check(in, env, stream);
    if (!go_on) {
      *in.close_requested = true;
      co_return LoginResult(std::optional<LoggedIn>());
    }
  }
  std::shared_ptr<void> companion;
  if (env.companion) {
    companion =
        env.companion(co_await asio::this_coro::executor, l.out->peer.rendezvous_server, l.out->peer.feedback, in.token);
  }
  co_return co_await login_turns(l);
}

asio::awaitable<kmr_common::Result<std::optional<LoggedIn>>> open_peer_connection(
    const StepInputs& in, asio::ip::tcp::socket& local, const std::string& client_addr, const PortForwardEnv& env) {
  using R = kmr_common::Result<std::optional<LoggedIn>>;
  (void)client_addr;
  auto r = co_await connect_and_login(in, local, false, env);
  if (!r.ok()) co_return kmr_common::make_error(r.error());
  if (!*r) co_return R(std::optional<LoggedIn>());
  LoggedIn li = std::move(**r);
  if (!li.local_buffer.empty()) {
    auto st = co_await li.peer.stream.send_raw(kmr_common::Bytes(std::move(li.local_buffer)));
    if (!st.ok()) {
      KMR_LOG_DEBUG(logger, "{}, vuzadozedid::port_forward:src/port_forward/connect.cpp:{}:1", st.error(), __LINE__);
    }
    li.local_buffer.clear();
  }
  co_return R(std::optional<LoggedIn>(std::move(li)));
}

asio::awaitable<bool> establish_tunnel(const StepInputs& in, asio::ip::tcp::socket local,
                                       const std::string& client_addr, port_forward_mux::TunnelSignals& signals,
                                       const PortForwardEnv& env) {
  using port_forward_mux::TunnelState;
  auto r = co_await connect_and_login(in, local, true, env);
  if (!r.ok() || !*r) {
    signals.state.replace(TunnelState::failed());
    if (!r.ok()) in.session->on_establish_connection_error(r.error());
    co_return *in.close_requested;
  }
  LoggedIn li = std::move(**r);
  auto ex = co_await asio::this_coro::executor;
  if (li.peer_multiplexes) {
    auto [sender, receivers] = port_forward_mux::make_tunnel_queues(ex);
    auto local_runtime = port_forward_mux::LocalRuntime::start();
    auto mux = port_forward_mux::PortForwardMux::create(sender, *env.clock, local_runtime->executor());
    signals.state.replace(TunnelState::multiplexed(mux));
    port_forward_mux::TunnelParts parts{std::move(local_runtime),
                                        std::move(li.peer.kcp),
                                        std::move(li.peer.stream),
                                        mux,
                                        std::move(receivers),
                                        in.session,
                                        signals.listener_alive.subscribe(),
                                        signals.state};
    // The tab shows the tunnel's connection until the tunnel has ended.
    auto tunnel = [](port_forward_mux::TunnelParts p, port_forward_mux::TunnelEnv te,
                     std::shared_ptr<void> shown) -> asio::awaitable<void> {
      co_await port_forward_mux::run_tunnel(std::move(p), te);
      shown.reset();
    };
    asio::co_spawn(ex, tunnel(std::move(parts), {env.timers, env.clock}, std::move(li.shown)), asio::detached);
    if (!li.local_gone) {
      auto st = port_forward_mux::PortForwardMux::open_channel(mux, in.remote_host, in.remote_port, std::move(local),
                                                               kmr_common::Bytes(std::move(li.local_buffer)));
      if (!st.ok()) KMR_LOG_DEBUG(logger, "cannot open channel for {}: {}", client_addr, st.error());
    }
  } else {
    signals.state.replace(TunnelState::legacy());
    if (li.local_gone) {
      KMR_LOG_DEBUG(logger, "legacy peer and local {} already gone", client_addr);
    } else {
      asio::co_spawn(ex,
                     run_legacy_forward(in.session, std::move(local), std::move(li.peer), std::move(li.local_buffer),
                                        client_addr, std::move(li.shown)),
                     asio::detached);
    }
  }
  co_return *in.close_requested;
}

std::shared_ptr<void> ShownConnections::show(bool secured, bool direct, std::string_view stream_type) {
  auto* ui = dynamic_cast<client::LoopSession*>(session_.get());
  if (ui == nullptr) return nullptr;
  {
    std::lock_guard g(mu_);
    ++open_;
  }
  ui->set_connection_type(secured, direct, stream_type);
  return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) { self->ended(); });
}

void ShownConnections::ended() {
  {
    std::lock_guard g(mu_);
    if (--open_ > 0) return;
  }
  if (auto* ui = dynamic_cast<client::LoopSession*>(session_.get())) ui->connection_ended();
}

}  // namespace marivolte::port_forward
