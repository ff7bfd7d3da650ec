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

std::optional<InsecureCommand> insecure_command_of(const SessionCommand& c) {
  if (std::holds_alternative<SessionCommand::ContinueInsecureConnection>(c.value)) return InsecureCommand::kContinue;
  if (std::holds_alternative<SessionCommand::AbortInsecureConnection>(c.value)) return InsecureCommand::kAbort;
  if (std::holds_alternative<SessionCommand::Close>(c.value)) return InsecureCommand::kClose;
  return InsecureCommand::kOther;
}
}  // namespace

IoLoop::IoLoop(std::shared_ptr<LoopSession> session, SessionCommandReceiver commands, LoopParts parts, LoopEnv env)
    : session_(std::move(session)), commands_(std::move(commands)), parts_(std::move(parts)), env_(std::move(env)) {}

IoLoop::~IoLoop() { stop_voice_call(); }

kmr::Message IoLoop::misc_message(kmr::Misc misc) {
  kmr::Message m;
  m.set_misc(std::move(misc));
  return m;
}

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
  if (changed && conn_type() == kmr::ConnType::DEFAULT_CONN) {
    session_->on_disconnected(client_conn_id_);
  }
}

void IoLoop::stop_voice_call() { voice_call_audio_.reset(); }

void IoLoop::start_voice_call() {
  const auto type = conn_type();
  if (type == kmr::ConnType::FILE_TRANSFER || type == kmr::ConnType::TERMINAL || type == kmr::ConnType::PORT_FORWARD) {
    return;
  }
  if (parts_.start_voice_call_audio) voice_call_audio_ = parts_.start_voice_call_audio();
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
  kmr_common::Result<ConnectOutcome> connected = kmr_common::make_error("not connected");
  if (env_.connect) {
    auto connecting = env_.connect(id, key, token, type, session_);
    connected = co_await std::move(connecting);
  } else {
    auto connecting = Client::start(id, key, token, type, session_, env_.reach);
    connected = co_await std::move(connecting);
  }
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

  auto exit_early = [&]() -> asio::awaitable<void> {
    if (is_kcp_) {
      co_await send_close_reason(peer, protocol::kCloseKcp);
      co_await kmr_common::sleep(*env_.timers, std::chrono::duration<float>(kKcpClosePause).count());
    }
    set_disconnected(attempt);
  };
  // Asked before the login or anything of the session leaves: an address
  // session whose key exchange was withheld, cut short or never sent is as
  // readable as an ID session that could not be sealed.
  if (!secured) {
    bool go_on = false;
    if (env_.insecure_check) {
      go_on = co_await env_.insecure_check(commands_);
    } else {
      SessionMsgbox box = [this](std::string_view t, std::string_view ti, std::string_view te, std::string_view l) {
        session_->msgbox(t, ti, te, l);
      };
      NextInsecureCommand next = [this]() -> asio::awaitable<std::optional<InsecureCommand>> {
        auto c = co_await commands_.next();
        if (!c) co_return std::nullopt;
        wipe_secrets(*c);
        co_return insecure_command_of(*c);
      };
      go_on = co_await check_insecure_connection(box, next);
    }
    if (!go_on) {
      co_await send_close_reason(peer, "");
      co_await exit_early();
      co_return;
    }
  }
  session_->update_direct(outcome.direct);
  if (type == kmr::ConnType::DEFAULT_CONN || type == kmr::ConnType::VIEW_CAMERA) {
    session_->push_event("fingerprint", {{"fingerprint", hex_fingerprint(outcome.peer_key)}});
  }
  clipboard_closed_ = !(type == kmr::ConnType::DEFAULT_CONN && parts_.clipboard);
  // Kept for the end of the run, which takes the channel away first.
  if (parts_.clipboard) client_conn_id_ = parts_.clipboard->clip_conn_id();
  std::shared_ptr<void> health;
  if (env_.health_check) {
    health = env_.health_check(co_await asio::this_coro::executor, outcome.rendezvous_server, outcome.feedback, token);
  }

  last_receive_ = now();
  speed_instant_ = now();
  stall_start_.reset();
  webrtc_bytes_ = peer.webrtc() != nullptr ? peer.webrtc()->received_bytes() : 0;
  kcp_ = outcome.kcp ? &*outcome.kcp : nullptr;
  stalled_ = false;
  hash_answered_ = false;
  probe_quality_ = QualityStatus();
  bool received = false;
  common::PacedGate status_gate(kStatusPeriod, now());
  common::PacedGate job_gate(kIdleJobPeriod, now());
  // Both timers tick at once first, then once a period.
  Instant status_next = now();
  Instant job_next = now();
  job_fast_ = false;

  for (;;) {
    const Instant t = now();
    if (t >= status_next) {
      status_next = t + kStatusPeriod;
      if (status_gate.admit(t) && co_await status_tick(peer) == TickResult::kEnd) break;
      continue;
    }
    if (t >= job_next) {
      job_next = t + (job_fast_ ? kUploadJobPeriod : kIdleJobPeriod);
      if (job_fast_ || job_gate.admit(t)) {
        if (co_await job_tick(peer) == TickResult::kEnd) break;
        if (!job_fast_) {
          // Back to the slow period: the next tick is a full period away.
          job_next = now() + kIdleJobPeriod;
          job_gate = common::PacedGate(kIdleJobPeriod, now());
        }
      }
      continue;
    }
    using namespace asio::experimental::awaitable_operators;
    std::optional<kmr_common::NextFrame> frame;
    std::optional<std::optional<SessionCommand>> command;
    std::optional<std::optional<kmr::Message>> clip;
    auto frame_op = [&]() -> asio::awaitable<void> { frame.emplace(co_await peer.next()); };
    auto command_op = [&]() -> asio::awaitable<void> {
      if (commands_closed_) co_return co_await forever();
      command.emplace(co_await commands_.next());
    };
    auto clip_op = [&]() -> asio::awaitable<void> {
      if (clipboard_closed_) co_return co_await forever();
      clip.emplace(co_await parts_.clipboard->next_local_event());
    };
    const uint64_t wait_ms = ms_until(t, std::min(status_next, job_next));
    auto won = co_await (frame_op() || command_op() || clip_op() || env_.timers->wait(wait_ms));
    // A read cut short because another branch won is no error of the stream;
    // but a frame, command or clipboard event taken while another branch won
    // is handled all the same, never dropped.
    if (frame && !frame->ok() && won.index() != 0) frame.reset();
    if (frame) {
      if (!frame->ok()) {
        session_->on_establish_connection_error(frame->error());
        break;
      }
      if (!frame->value()) {
        if (session_->is_restarting_remote_device()) {
          KMR_LOG_INFO(logger, "Restart remote device");
          session_->msgbox("restarting", "Restarting remote device", "Connection in progress. Please wait.", "");
        } else {
          KMR_LOG_INFO(logger, "Reset by the peer");
          session_->msgbox("error", "Connection Error", "Reset by the peer", "");
        }
        break;
      }
      last_receive_ = now();
      if (!received) {
        received = true;
        session_->update_received(true);
      }
      data_count_.fetch_add(frame->value()->size());
      if (!co_await handle_msg_from_peer(*frame->value(), peer)) break;
    }
    // An empty command or clipboard event is an end only from the branch
    // that won; a cancelled wait gives one too.
    if (command) {
      if (!*command) {
        if (won.index() == 1) commands_closed_ = true;
      } else {
        if (!co_await handle_command(std::move(**command), peer)) break;
        if (!job_fast_ && parts_.files && parts_.files->has_uploads()) {
          job_fast_ = true;
          job_next = now() + kUploadJobPeriod;
        }
      }
    }
    if (clip) {
      if (!*clip) {
        if (won.index() == 2) clipboard_closed_ = true;
      } else {
        co_await send(peer, **clip);
      }
    }
  }

  KMR_LOG_DEBUG(logger, "Exit io_loop of id={}", id);
  stop_voice_call();
  if (is_kcp_) {
    if (stalled_) peer.set_send_timeout(kStalledSendTimeoutMs);
    co_await send_close_reason(peer, protocol::kCloseKcp);
    co_await kmr_common::sleep(*env_.timers, std::chrono::duration<float>(kKcpClosePause).count());
  }
  // The health check goes first; the outcome then drops the stream before
  // the KCP connection, so the close reason is delivered, not cut off.
  health.reset();
  kcp_ = nullptr;
  { ConnectOutcome closing = std::move(outcome); }
  set_disconnected(attempt);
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
