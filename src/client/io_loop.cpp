// IoLoop: the start steps, the five-source wait, the commands, the status
// tick and the exit order. The dispatch of peer messages is in
// message_handler.cpp.
#include "client/io_loop.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "client/connection_checks.hpp"
#include "client/login_exchange.hpp"
#include "common/server_addr.hpp"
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
  std::string out;
  if (!key) return out;
  for (uint8_t b : *key) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{:02x}", b);
  }
  return out;
}

kmr::Message misc_message(kmr::Misc misc) {
  kmr::Message m;
  m.set_misc(std::move(misc));
  return m;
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

std::optional<uint32_t> fps_control(std::optional<uint32_t> custom_fps, bool direct, std::optional<uint32_t> last_auto,
                                    std::vector<FpsDisplay*>& displays) {
  const uint32_t max_fps =
      custom_fps && *custom_fps >= kMinCustomFps && *custom_fps <= kMaxCustomFps ? *custom_fps : kDefaultMaxFps;
  std::optional<uint32_t> decode_fps;
  size_t max_queue = 0;
  for (const FpsDisplay* d : displays) {
    max_queue = std::max(max_queue, d->queue_len);
    if (d->idle_ticks < kIdleTicksLimit && d->decode_fps) {
      decode_fps = decode_fps ? std::min(*decode_fps, *d->decode_fps) : *d->decode_fps;
    }
  }
  if (!decode_fps) return std::nullopt;
  const uint32_t target = std::min(direct ? *decode_fps * 9 / 10 : *decode_fps * 4 / 5, max_fps);
  const uint32_t current = last_auto.value_or(max_fps);
  bool lower = false, raise = false;
  for (FpsDisplay* d : displays) {
    if (d->idle_ticks > kIdleTicksLimit || !d->decode_fps) continue;
    const size_t q = d->queue_len;
    const uint32_t f = *d->decode_fps;
    if ((q > 1 && current > target) || q > std::max<size_t>(f / 2, 1)) {
      lower = true;
      d->stable_ticks = 0;
    } else if (q > 1) {
      d->stable_ticks = 0;
    } else {
      ++d->stable_ticks;
      if (d->stable_ticks >= kStableTicksToRaise && current + 3 <= target) raise = true;
    }
  }
  std::optional<uint32_t> rate;
  if (lower) {
    rate = !displays.empty() && max_queue > target ? target / 2 : target;
  } else if (raise || !last_auto) {
    rate = target;
  }
  if (!rate) return std::nullopt;
  if (*rate == 0) rate = 1;
  if (last_auto && *last_auto == *rate) return std::nullopt;
  return rate;
}

IoLoop::IoLoop(std::shared_ptr<LoopSession> session, SessionCommandReceiver commands, LoopParts parts, LoopEnv env)
    : session_(std::move(session)), commands_(std::move(commands)), parts_(std::move(parts)), env_(std::move(env)) {}

IoLoop::~IoLoop() { stop_voice_call(); }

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
  if (!secured && !common::is_ip_or_domain_with_port(id)) {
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
    if (won.index() == 0 && frame) {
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
    } else if (won.index() == 1 && command) {
      if (!*command) {
        commands_closed_ = true;
        continue;
      }
      if (!co_await handle_command(std::move(**command), peer)) break;
      if (!job_fast_ && parts_.files && parts_.files->has_uploads()) {
        job_fast_ = true;
        job_next = now() + kUploadJobPeriod;
      }
    } else if (won.index() == 2 && clip) {
      if (!*clip) {
        clipboard_closed_ = true;
      } else {
        co_await send(peer, **clip);
      }
    }
    // A command the wait took while another source won is not dropped.
    if (won.index() != 1 && command && *command) {
      if (!co_await handle_command(std::move(**command), peer)) break;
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

asio::awaitable<IoLoop::TickResult> IoLoop::job_tick(Stream& peer) {
  if (now() - last_receive_ >= kPeerSilenceLimit) {
    session_->msgbox("error", "Connection Error", "Timeout", "");
    co_return TickResult::kEnd;
  }
  if (parts_.files && parts_.files->has_uploads()) {
    auto s = co_await parts_.files->upload_step(peer);
    if (!s.ok()) {
      session_->msgbox("error", "Connection Error", s.error(), "");
      co_return TickResult::kEnd;
    }
    parts_.files->update_jobs_status();
    job_fast_ = parts_.files->has_uploads();
  } else {
    job_fast_ = false;
  }
  co_return TickResult::kGoOn;
}

asio::awaitable<IoLoop::TickResult> IoLoop::status_tick(Stream& peer) {
  const Instant t = now();
  if (session_->is_restarting_remote_device() && std::chrono::floor<std::chrono::seconds>(t - last_receive_) > kRestartSilenceLimit) {
    session_->msgbox("restarting-show", "Restarting remote device", "Connection in progress. Please wait.", "");
    co_return TickResult::kEnd;
  }
  if (peer_stopped(peer, t)) {
    stalled_ = true;
    KMR_LOG_INFO(logger, "Peer stopped answering, reconnecting");
    session_->msgbox("restarting-show", "Connecting...", "Connection in progress. Please wait.", "");
    co_return TickResult::kEnd;
  }
  if (t - speed_instant_ < kStatusPeriod) co_return TickResult::kGoOn;
  const uint64_t elapsed =
      std::max<uint64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(t - speed_instant_).count());
  speed_instant_ = t;
  const uint64_t bytes = data_count_.exchange(0);
  QualityStatus q;
  std::map<int32_t, int32_t> fps_map;
  q.speed = fmt::format("{:.2f}kB/s", static_cast<float>(bytes * 1000 / elapsed) / 1024.0f);

  std::vector<VideoDisplayStats> stats;
  if (parts_.video) stats = parts_.video->take_stats();
  for (const auto& s : stats) {
    const auto fps = static_cast<int32_t>(static_cast<uint64_t>(s.decoded) * 1000 / elapsed);
    fps_map[s.display] = fps;
    auto& d = displays_[s.display];
    d.fps.idle_ticks = fps != 0 ? 0 : d.fps.idle_ticks + 1;
    d.fps.decode_fps = s.decode_fps;
    d.fps.queue_len = s.queue_len;
  }
  std::erase_if(displays_, [&](const auto& kv) {
    return std::none_of(stats.begin(), stats.end(), [&](const auto& s) { return s.display == kv.first; });
  });

  bool any_active = false, all_measured = true;
  std::optional<uint32_t> decode_fps;
  for (const auto& [index, d] : displays_) {
    if (d.fps.idle_ticks >= kIdleTicksLimit) continue;
    any_active = true;
    if (!d.fps.decode_fps) {
      all_measured = false;
    } else {
      decode_fps = decode_fps ? std::min(*decode_fps, *d.fps.decode_fps) : *d.fps.decode_fps;
    }
  }
  if (any_active && all_measured) {
    std::vector<FpsDisplay*> views;
    for (auto& [index, d] : displays_) views.push_back(&d.fps);
    if (auto rate = fps_control(session_->custom_fps(), direct_, last_auto_fps_, views)) {
      kmr::Misc misc;
      misc.mut_option().custom_fps = static_cast<int32_t>(*rate);
      co_await send(peer, misc_message(std::move(misc)));
      KMR_LOG_INFO(logger, "Set fps to {}", *rate);
      last_auto_fps_ = *rate;
    }
    // Delay refresh.
    for (const auto& s : stats) {
      auto& d = displays_[s.display];
      const size_t threshold = std::min<size_t>(*decode_fps, s.queue_capacity / 2);
      if (d.refreshes >= kMaxDelayRefreshes || s.queue_len <= threshold) continue;
      if (d.refreshes == 0 || (d.last_refresh && t - *d.last_refresh >= kDelayRefreshGap)) {
        session_->refresh_video(s.display);
        KMR_LOG_INFO(logger, "Refresh display {} to reduce delay", s.display);
        ++d.refreshes;
        d.last_refresh = t;
      }
    }
  }
  q.codec_format = codec_format_;
  q.chroma = parts_.video ? parts_.video->chroma().value_or("-") : std::string("-");
  q.delay = std::exchange(probe_quality_.delay, std::nullopt);
  q.target_bitrate = std::exchange(probe_quality_.target_bitrate, std::nullopt);
  session_->update_display_fps(fps_map);
  session_->update_quality_status(q);
  co_return TickResult::kGoOn;
}

// A WebRTC data channel that is open but brings no bytes, or a KCP
// connection that hears nothing (not even keep-alive answers): the path is
// dead while the stream still looks open, so the 30 s silence would be slow.
bool IoLoop::peer_stopped(Stream& peer, Instant t) {
  bool stopped = false;
  if (auto* rtc = peer.webrtc()) {
    const uint64_t bytes = rtc->received_bytes();
    const bool unchanged = bytes == webrtc_bytes_;
    webrtc_bytes_ = bytes;
    if (unchanged && rtc->data_channel_ready()) {
      if (!stall_start_) stall_start_ = t;
      stopped = std::chrono::floor<std::chrono::seconds>(t - *stall_start_) > kWebRtcStallLimit;
    } else {
      stall_start_.reset();
    }
  }
  if (kcp_) {
    const auto silent = kcp_->since_last_packet();
    if (silent && std::chrono::floor<std::chrono::seconds>(*silent) > kKcpSilenceLimit) stopped = true;
  }
  return stopped;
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

asio::awaitable<bool> IoLoop::handle_outgoing(kmr::Message msg, Stream& peer) {
  using C = kmr::Message::UnionCase;
  const C c = msg.union_case();
  if (c == C::kAuth2fa) note_two_factor_answer(*session_, msg.auth_2fa());
  if (!peer_info_) {
    if (c == C::kClipboard || c == C::kMultiClipboards) co_return true;
    if (c == C::kCliprdr) {
      KMR_LOG_DEBUG(logger, "{}", kNoPeerFileClipboardLog);
      co_return true;
    }
  } else if (c == C::kClipboard || c == C::kMultiClipboards ||
             (c == C::kCliprdr && msg.cliprdr().union_case() == kmr::Cliprdr::UnionCase::kFormatList)) {
    if (parts_.clipboard) parts_.clipboard->clipboard_sent();
  } else if (c == C::kMisc) {
    const auto& misc = msg.misc();
    if (misc.has_option() && misc.option().custom_fps > 0) last_auto_fps_.reset();
    if (parts_.video && misc.has_refresh_video()) parts_.video->set_discard(std::nullopt);
    if (parts_.video && misc.has_refresh_video_display()) parts_.video->set_discard(misc.refresh_video_display());
  }
  co_await send(peer, msg);
  co_return true;
}

asio::awaitable<bool> IoLoop::handle_command(SessionCommand cmd, Stream& peer) {
  using SC = SessionCommand;
  auto& v = cmd.value;
  if (std::holds_alternative<SC::Close>(v)) {
    co_await send_close_reason(peer, "");
    co_await close_gracefully(peer);
    co_return false;
  }
  if (auto* login = std::get_if<SC::Login>(&v)) {
    if (parts_.login) co_await parts_.login->send_login(std::move(*login), peer);
    wipe_secrets(cmd);
    co_return true;
  }
  if (auto* m = std::get_if<SC::Message>(&v)) co_return co_await handle_outgoing(std::move(m->msg), peer);
  if (auto* ic = std::get_if<SC::InitialClipboard>(&v)) {
    if (parts_.clipboard) co_await parts_.clipboard->initial_clipboard(std::move(*ic), peer);
    co_return true;
  }
  if (auto* r = std::get_if<SC::RecordScreen>(&v)) {
    if (parts_.video) parts_.video->record_screen(r->start);
    co_return true;
  }
  if (std::holds_alternative<SC::ElevateDirect>(v)) {
    kmr::Misc misc;
    misc.mut_elevation_request().set_direct(true);
    co_await send(peer, misc_message(std::move(misc)));
    elevation_requested_ = true;
    co_return true;
  }
  if (auto* e = std::get_if<SC::ElevateWithLogon>(&v)) {
    // OS credentials go on a keyed stream only.
    if (peer.is_keyed()) {
      kmr::Misc misc;
      auto& logon = misc.mut_elevation_request().mut_logon();
      logon.username = e->username;
      logon.password = e->password;
      auto m = misc_message(std::move(misc));
      co_await send(peer, m);
      if (m.has_misc() && m.misc().has_elevation_request() && m.misc().elevation_request().has_logon()) {
        auto& pw = m.mut_misc().mut_elevation_request().mut_logon().password;
        if (!pw.empty()) sodium_memzero(pw.data(), pw.size());
      }
    } else {
      KMR_LOG_WARN(logger, "Elevation with logon refused on a stream without a key");
    }
    wipe_secrets(cmd);
    elevation_requested_ = true;
    co_return true;
  }
  if (std::holds_alternative<SC::NewVoiceCall>(v)) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           env_.clock->system_now().time_since_epoch())
                           .count();
    auto m = voice_call_.request(ms);
    voice_call_pending_ = true;
    co_await send(peer, m);
    session_->push_event("on_voice_call_waiting", {});
    co_return true;
  }
  if (std::holds_alternative<SC::CloseVoiceCall>(v)) {
    stop_voice_call();
    kmr::Message m;
    auto& r = m.mut_voice_call_request();
    r.req_timestamp = std::chrono::duration_cast<std::chrono::milliseconds>(env_.clock->system_now().time_since_epoch())
                          .count();
    r.is_connect = false;
    session_->on_voice_call_closed(protocol::kCloseManually);
    co_await send(peer, m);
    co_return true;
  }
  if (auto* r = std::get_if<SC::ResetDecoder>(&v)) {
    if (parts_.video) parts_.video->reset_decoder(r->display);
    co_return true;
  }
  if (auto* s = std::get_if<SC::TakeScreenshot>(&v)) {
    kmr::Message m;
    m.mut_screenshot_request().display = s->display;
    m.mut_screenshot_request().sid = s->sid;
    co_await send(peer, m);
    co_return true;
  }
  if (std::holds_alternative<SC::AbortInsecureConnection>(v) ||
      std::holds_alternative<SC::ContinueInsecureConnection>(v) || std::holds_alternative<SC::RemovePortForward>(v) ||
      std::holds_alternative<SC::AddPortForward>(v) || std::holds_alternative<SC::NewRdp>(v)) {
    co_return true;
  }
  // What is left are the file-transfer commands.
  if (parts_.files) co_await parts_.files->handle_command(std::move(cmd), peer);
  co_return true;
}

}  // namespace marivolte::client
