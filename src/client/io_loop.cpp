// IoLoop: the start steps, the five-source wait, the commands and the exit
// order. The dispatch of peer messages is in message_handler.cpp, the session
// commands in loop_commands.cpp, the status and job ticks in loop_ticks.cpp.
#include "client/io_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <sodium.h>

#include <algorithm>

#include "client/connection_checks.hpp"
#include "client/login_exchange.hpp"
#include "kmr_common/base/bytes.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/transport/webrtc/webrtc_stream.hpp"
#include "kmr_common/log/log.hpp"
#include "common/session_events.hpp"

namespace marivolte::client {

namespace asio = boost::asio;
using kmr_common::Stream;
using namespace std::chrono_literals;

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::client::io_loop"};

void log_ignored(std::string_view error, int line) {
  KMR_LOG_DEBUG(logger, "{}, vuzadozedid::client::io_loop:src/client/io_loop.cpp:{}:1", error, line);
}

// A branch that only the race's cancellation ends.
asio::awaitable<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

uint64_t ms_until(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  const auto d = std::chrono::ceil<std::chrono::milliseconds>(to - from);
  return static_cast<uint64_t>(d.count());
}

std::string hex_fingerprint(const std::optional<protocol::PublicKey32>& key) {
  if (!key) return {};
  return kmr_common::Bytes(key->data(), key->size()).hex(" ");
}

// A newer run has started (the counter wraps at 2^32).
bool replaced(const ConnectionAttempt& a, uint32_t attempt) {
  return a.attempt > attempt || (attempt == UINT32_MAX && a.attempt == 0);
}

InsecureCommand insecure_command_of(const SessionCommand& c) {
  if (std::holds_alternative<SessionCommand::ContinueInsecureConnection>(c.value)) return InsecureCommand::kContinue;
  if (std::holds_alternative<SessionCommand::AbortInsecureConnection>(c.value)) return InsecureCommand::kAbort;
  if (std::holds_alternative<SessionCommand::Close>(c.value)) return InsecureCommand::kClose;
  return InsecureCommand::kOther;
}
}  // namespace

asio::awaitable<bool> ask_insecure_connection(SessionInterface& session, SessionCommandReceiver& commands,
                                              Stream* peer) {
  SessionMsgbox box = [&session](std::string_view t, std::string_view ti, std::string_view te, std::string_view l) {
    session.msgbox(t, ti, te, l);
  };
  // What the peer sent meanwhile is kept for the session; its end, or a
  // broken stream, ends the question.
  std::vector<kmr_common::Bytes> held;
  std::optional<std::string> ended;
  NextInsecureCommand next = [&]() -> asio::awaitable<std::optional<InsecureCommand>> {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
      std::optional<std::optional<SessionCommand>> command;
      if (peer == nullptr || held.size() >= kMaxFramesBeforeAnswer) {
        command.emplace(co_await commands.next());
      } else {
        std::optional<kmr_common::NextFrame> frame;
        auto command_op = [&]() -> asio::awaitable<void> { command.emplace(co_await commands.next()); };
        auto frame_op = [&]() -> asio::awaitable<void> { frame.emplace(co_await peer->next()); };
        const auto won = co_await (command_op() || frame_op());
        // A cancelled wait gives an empty command, an end only from the
        // branch that won; a read cut short is no end of the stream.
        if (command && !*command && won.index() != 0) command.reset();
        if (frame && (won.index() == 1 || frame->ok())) {
          if (!frame->ok() || !frame->value()) {
            ended = frame->ok() ? std::string("Reset by the peer") : frame->error();
            co_return InsecureCommand::kPeerEnded;
          }
          held.push_back(std::move(*frame->value()));
        }
      }
      if (!command) continue;
      if (!*command) co_return std::nullopt;
      wipe_secrets(**command);
      co_return insecure_command_of(**command);
    }
  };
  const bool go_on = co_await check_insecure_connection(box, next);
  if (ended) {
    // The question goes: the connection it asked about has.
    KMR_LOG_INFO(logger, "the peer ended the connection before the insecure-connection answer: {}", *ended);
    session.msgbox("error", "Connection Error", *ended, "");
  }
  if (peer != nullptr) {
    for (auto& f : held) peer->put_back(std::move(f));
  }
  co_return go_on;
}

IoLoop::IoLoop(std::shared_ptr<LoopSession> session, SessionCommandReceiver commands, LoopParts parts, LoopEnv env)
    : session_(std::move(session)), commands_(std::move(commands)), parts_(std::move(parts)), env_(std::move(env)) {}

IoLoop::~IoLoop() { stop_voice_call(); }

kmr::Message IoLoop::misc_message(kmr::Misc misc) { return protocol::misc_message(std::move(misc)); }

kmr::ConnType IoLoop::conn_type() {
  auto& shared = session_->login_config();
  std::shared_lock g(shared.mu);
  return shared.lc.conn_type;
}

std::string IoLoop::peer_id() {
  auto& shared = session_->login_config();
  std::shared_lock g(shared.mu);
  return shared.lc.peer_id;
}

asio::awaitable<void> IoLoop::send(Stream& peer, const kmr::Message& msg) {
  auto s = co_await peer.send(msg);
  if (!s.ok()) log_ignored(s.error(), __LINE__);
}

asio::awaitable<void> IoLoop::send_close_reason(Stream& peer, std::string_view reason) {
  if (close_reason_sent_) co_return;
  close_reason_sent_ = true;
  auto m = protocol::close_reason_message(reason);
  co_await send(peer, m);
}

void IoLoop::set_disconnected(uint32_t attempt) {
  bool changed = false;
  {
    auto& a = session_->connection_attempt();
    std::lock_guard g(a.mu);
    if (!replaced(a, attempt)) {
      a.status = AttemptStatus::kDisconnected;
      changed = true;
    }
  }
  if (!changed) return;
  // The tab stops claiming a connection that has gone.
  session_->connection_ended();
  if (conn_type() == kmr::ConnType::DEFAULT_CONN) session_->on_disconnected(client_conn_id_);
}

void IoLoop::stop_voice_call() { voice_call_audio_.reset(); }

void IoLoop::start_voice_call() {
  const auto type = conn_type();
  if (type == kmr::ConnType::FILE_TRANSFER || type == kmr::ConnType::TERMINAL || type == kmr::ConnType::PORT_FORWARD) {
    return;
  }
  if (parts_.start_voice_call_audio) voice_call_audio_ = parts_.start_voice_call_audio();
}

// The timers of one run's loop and what its waits have seen.
struct IoLoop::RunSchedule {
  common::PacedGate status_gate;
  common::PacedGate job_gate;
  // Both timers tick at once first, then once a period.
  Instant status_next;
  Instant job_next;
  bool received = false;
};

// What one wait brought from each source, and which source won it.
struct IoLoop::Arrivals {
  std::optional<kmr_common::NextFrame> frame;
  std::optional<std::optional<SessionCommand>> command;
  std::optional<std::optional<kmr::Message>> clip;
  size_t won = 0;
};

asio::awaitable<kmr_common::Result<ConnectOutcome>> IoLoop::connect_peer(const std::string& id, const std::string& key,
                                                                         const std::string& token,
                                                                         kmr::ConnType type) {
  if (env_.connect) {
    auto connecting = env_.connect(id, key, token, type, session_);
    co_return co_await std::move(connecting);
  }
  auto connecting = Client::start(id, key, token, type, session_, env_.reach);
  co_return co_await std::move(connecting);
}

asio::awaitable<bool> IoLoop::insecure_go_on(Stream& peer) {
  if (env_.insecure_check) co_return co_await env_.insecure_check(commands_);
  co_return co_await ask_insecure_connection(*session_, commands_, &peer);
}

asio::awaitable<void> IoLoop::send_kcp_close(Stream& peer) {
  co_await send_close_reason(peer, protocol::kCloseKcp);
  co_await kmr_common::sleep(*env_.timers, std::chrono::duration<float>(kKcpClosePause).count());
}

asio::awaitable<std::shared_ptr<void>> IoLoop::begin_session(ConnectOutcome& outcome, kmr::ConnType type,
                                                             const std::string& token) {
  session_->update_direct(outcome.direct);
  if (type == kmr::ConnType::DEFAULT_CONN || type == kmr::ConnType::VIEW_CAMERA) {
    // A vouched key, else the key an address session was sealed for.
    session_->push_event(session_events::fingerprint,
                         {{"fingerprint", hex_fingerprint(outcome.peer_key ? outcome.peer_key : outcome.sealed_key)}});
  }
  clipboard_closed_ = !(type == kmr::ConnType::DEFAULT_CONN && parts_.clipboard);
  // Kept for the end of the run, which takes the channel away first.
  if (parts_.clipboard) client_conn_id_ = parts_.clipboard->clip_conn_id();
  std::shared_ptr<void> health;
  if (env_.health_check) {
    health = env_.health_check(co_await asio::this_coro::executor, outcome.rendezvous_server, outcome.feedback, token);
  }
  Stream& peer = outcome.stream;
  last_receive_ = now();
  speed_instant_ = now();
  stall_start_.reset();
  webrtc_bytes_ = peer.webrtc() != nullptr ? peer.webrtc()->received_bytes() : 0;
  kcp_ = outcome.kcp ? &*outcome.kcp : nullptr;
  stalled_ = false;
  hash_answered_ = false;
  probe_quality_ = QualityStatus();
  job_fast_ = false;
  co_return health;
}

asio::awaitable<void> IoLoop::run(std::string key, std::string token, uint32_t attempt) {
  // Type 2 (port forward) and 3 (RDP) sessions run their own loop; the rest
  // count as remote control here.
  kmr::ConnType type = conn_type();
  if (type != kmr::ConnType::FILE_TRANSFER && type != kmr::ConnType::VIEW_CAMERA &&
      type != kmr::ConnType::TERMINAL) {
    type = kmr::ConnType::DEFAULT_CONN;
  }
  const std::string id = peer_id();
  auto connected = co_await connect_peer(id, key, token, type);
  if (!connected.ok()) {
    // The chain's own error text: the failing call's, never one read later.
    session_->on_establish_connection_error(connected.error());
    set_disconnected(attempt);
    co_return;
  }
  ConnectOutcome outcome = std::move(connected).value();
  {
    auto& a = session_->connection_attempt();
    std::lock_guard g(a.mu);
    if (!replaced(a, attempt)) a.status = AttemptStatus::kConnected;
  }
  Stream& peer = outcome.stream;
  peer.set_send_timeout(kPeerSendTimeoutMs);
  direct_ = outcome.direct;
  is_kcp_ = outcome.kcp.has_value();
  const bool secured = peer.is_keyed();
  prepare_trusted_device_attempt(*session_, outcome.peer_key, secured);
  session_->set_connection_type(secured, outcome.direct, outcome.label);

  // Asked before the login or anything of the session leaves: an address
  // session whose key exchange was withheld, cut short or never sent is as
  // readable as an ID session that could not be sealed.
  bool go_on = true;
  if (!secured) go_on = co_await insecure_go_on(peer);
  if (!go_on) {
    co_await send_close_reason(peer, "");
    if (is_kcp_) co_await send_kcp_close(peer);
    set_disconnected(attempt);
    co_return;
  }
  std::shared_ptr<void> health = co_await begin_session(outcome, type, token);
  co_await read_loop(peer);

  KMR_LOG_DEBUG(logger, "Exit io_loop of id={}", id);
  stop_voice_call();
  if (is_kcp_) {
    if (stalled_) peer.set_send_timeout(kStalledSendTimeoutMs);
    co_await send_kcp_close(peer);
  }
  // The health check goes first; the outcome then drops the stream before
  // the KCP connection, so the close reason is delivered, not cut off.
  health.reset();
  kcp_ = nullptr;
  { ConnectOutcome closing = std::move(outcome); }
  set_disconnected(attempt);
}

asio::awaitable<IoLoop::DueTick> IoLoop::due_tick(Stream& peer, RunSchedule& s, Instant t) {
  DueTick out = DueTick::kTicked;
  if (t >= s.status_next) {
    s.status_next = t + kStatusPeriod;
    if (s.status_gate.admit(t)) {
      const TickResult r = co_await status_tick(peer);
      if (r == TickResult::kEnd) out = DueTick::kEnd;
    }
  } else if (t < s.job_next) {
    out = DueTick::kNotDue;
  } else {
    s.job_next = t + (job_fast_ ? kUploadJobPeriod : kIdleJobPeriod);
    if (job_fast_ || s.job_gate.admit(t)) {
      const TickResult r = co_await job_tick(peer);
      if (r == TickResult::kEnd) {
        out = DueTick::kEnd;
      } else if (!job_fast_) {
        // Back to the slow period: the next tick is a full period away.
        s.job_next = now() + kIdleJobPeriod;
        s.job_gate = common::PacedGate(kIdleJobPeriod, now());
      }
    }
  }
  co_return out;
}

asio::awaitable<IoLoop::Arrivals> IoLoop::wait_sources(Stream& peer, Instant t, const RunSchedule& s) {
  using namespace asio::experimental::awaitable_operators;
  Arrivals in;
  auto frame_op = [&]() -> asio::awaitable<void> { in.frame.emplace(co_await peer.next()); };
  auto command_op = [&]() -> asio::awaitable<void> {
    if (commands_closed_) co_return co_await forever();
    in.command.emplace(co_await commands_.next());
  };
  auto clip_op = [&]() -> asio::awaitable<void> {
    if (clipboard_closed_) co_return co_await forever();
    in.clip.emplace(co_await parts_.clipboard->next_local_event());
  };
  const uint64_t wait_ms = ms_until(t, std::min(s.status_next, s.job_next));
  auto won = co_await (frame_op() || command_op() || clip_op() || env_.timers->wait(wait_ms));
  in.won = won.index();
  // A read cut short because another branch won is no error of the stream;
  // but a frame, command or clipboard event taken while another branch won
  // is handled all the same, never dropped.
  if (in.frame && !in.frame->ok() && in.won != 0) in.frame.reset();
  co_return in;
}

asio::awaitable<bool> IoLoop::on_frame(kmr_common::NextFrame& frame, Stream& peer, RunSchedule& s) {
  if (!frame.ok()) {
    session_->on_establish_connection_error(frame.error());
    co_return false;
  }
  if (!frame.value()) {
    if (session_->is_restarting_remote_device()) {
      KMR_LOG_INFO(logger, "Restart remote device");
      session_->msgbox("restarting", "Restarting remote device", "Connection in progress. Please wait.", "");
    } else {
      KMR_LOG_INFO(logger, "Reset by the peer");
      session_->msgbox("error", "Connection Error", "Reset by the peer", "");
    }
    co_return false;
  }
  last_receive_ = now();
  if (!s.received) {
    s.received = true;
    session_->update_received(true);
  }
  data_count_.fetch_add(frame.value()->size());
  co_return co_await handle_msg_from_peer(*frame.value(), peer);
}

asio::awaitable<bool> IoLoop::on_command(std::optional<SessionCommand> command, size_t won, Stream& peer,
                                         RunSchedule& s) {
  // An empty command is an end only from the branch that won; a cancelled
  // wait gives one too.
  if (!command) {
    if (won == 1) commands_closed_ = true;
    co_return true;
  }
  // Named before the test: with the call in the if's condition, GCC 12
  // builds a frame that crashes the run.
  const bool handled = co_await handle_command(std::move(*command), peer);
  if (!handled) co_return false;
  if (!job_fast_ && parts_.files && parts_.files->has_uploads()) {
    job_fast_ = true;
    s.job_next = now() + kUploadJobPeriod;
  }
  co_return true;
}

asio::awaitable<void> IoLoop::read_loop(Stream& peer) {
  RunSchedule s{common::PacedGate(kStatusPeriod, now()), common::PacedGate(kIdleJobPeriod, now()), now(), now()};
  for (;;) {
    const Instant t = now();
    const DueTick ticked = co_await due_tick(peer, s, t);
    if (ticked == DueTick::kEnd) co_return;
    if (ticked == DueTick::kTicked) continue;
    Arrivals in = co_await wait_sources(peer, t, s);
    if (in.frame) {
      const bool go_on = co_await on_frame(*in.frame, peer, s);
      if (!go_on) co_return;
    }
    if (in.command) {
      const bool go_on = co_await on_command(std::move(*in.command), in.won, peer, s);
      if (!go_on) co_return;
    }
    if (in.clip) {
      // As for commands, an empty event closes only from the winning branch.
      if (!*in.clip) {
        if (in.won == 2) clipboard_closed_ = true;
      } else {
        co_await send(peer, **in.clip);
      }
    }
  }
}

asio::awaitable<void> IoLoop::drain_until_peer_closes(Stream& peer) {
  peer_info_ = false;
  const Instant start = now();
  for (;;) {
    const Instant t = now();
    if (t - start >= kCloseDrain) co_return;
    auto f = co_await kmr_common::within(*env_.timers, ms_until(t, start + kCloseDrain), peer.next());
    if (!f.ok() || !*f) co_return;
  }
}

asio::awaitable<void> IoLoop::close_gracefully(Stream& peer) {
  if (peer.webrtc() != nullptr) co_return co_await drain_until_peer_closes(peer);
  // Closing a socket with the peer's data unread resets the connection, and
  // a peer still writing would then lose our close reason. KCP ends by its
  // own pause after the reason.
  auto* tcp = peer.tcp();
  if (tcp == nullptr || is_kcp_) co_return;
  auto shut = co_await tcp->shutdown_send();
  if (!shut.ok()) {
    log_ignored(shut.error(), __LINE__);
    co_return;
  }
  co_await drain_until_peer_closes(peer);
}

}  // namespace marivolte::client
