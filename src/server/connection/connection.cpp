#include "server/connection/connection.hpp"

#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <random>
#include <utility>

#include "auth_2fa/auth_2fa.hpp"
#include "common/custom_client.hpp"
#include "common/device_info.hpp"
#include "common/process.hpp"
#include "kmrs_http/sync.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/permanent_password.hpp"
#include "kmr_common/config/temporary_password.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/console.hpp"
#include "platform/heap.hpp"
#include "platform/system_commands.hpp"
#include "protocol/login_password.hpp"
#include "protocol/misc_rules.hpp"
#include "protocol/peer_rules.hpp"
#include "server/connection/access_lists.hpp"
#include "server/connection/hand_off.hpp"
#include "server/terminal_service/terminal_service.hpp"
#include "server/video_qos/video_qos.hpp"

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant"
#endif

namespace marivolte::server::connection {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kmr::PermissionInfo;
namespace cfg = kmr_common::config;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

uint64_t ms_until(SteadyTime from, SteadyTime to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(to - from).count());
}

std::optional<protocol::Secret32> stored_permanent_hash() {
  namespace pp = cfg::permanent_password;
  auto [storage, salt] = cfg::Config::get_permanent_password_storage();
  std::optional<pp::Hash> h;
  if (!storage.empty()) {
    if (!pp::storage_is_usable(storage, salt)) return std::nullopt;
    h = pp::decode_hash_wrapped(storage);
    if (!h) {
      auto [text, opened] = pp::open_current_storage(storage);
      if (text.empty()) return std::nullopt;
      return protocol::password_hash(text, cfg::Config::get_permanent_password_salt());
    }
  } else {
    auto [preset, preset_salt] = cfg::Config::get_preset_password();
    if (preset.empty() || !pp::is_hash_storage(preset, preset_salt)) return std::nullopt;
    if (preset_salt.empty()) return protocol::password_hash(preset, cfg::Config::get_permanent_password_salt());
    h = pp::decode_hash(preset);
    if (!h) return std::nullopt;
  }
  protocol::Secret32 out{std::span<const uint8_t, 32>(*h)};
  sodium_memzero(h->data(), h->size());
  return out;
}

// A wait that only the caller's cancellation ends (a disabled branch).
asio::awaitable<void> forever() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

template <class Channel, class T>
asio::awaitable<void> receive_into(std::shared_ptr<Channel> ch, std::optional<T>& out, bool& closed) {
  if (!ch || closed) co_return co_await forever();
  auto [ec, v] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    out.emplace(std::move(v));
  } else if (ec == asio::experimental::error::channel_closed) {
    closed = true;
  }
}

// Never cancelled, like pump(): the receiver's wake-up must not be lost.
asio::awaitable<void> pump_disconnects(std::shared_ptr<kmrs_http::DisconnectReceiver> rx,
                                       std::shared_ptr<DisconnectHandOff> to) {
  for (;;) {
    auto ids = co_await rx->next();
    if (!ids) break;
    auto [sent] =
        co_await to->async_send(boost::system::error_code(), std::move(*ids), asio::as_tuple(asio::use_awaitable));
    if (sent) co_return;
  }
  to->close();
}

}  // namespace

ConnectionEnv process_connection_env() {
  ConnectionEnv e;
  e.option = [](std::string_view k) { return cfg::Config::get_option(k); };
  e.my_id = [] { return cfg::Config::get_id(); };
  e.salt = [] { return cfg::Config::get_permanent_password_salt(); };
  e.challenge = [] { return cfg::Config::get_auto_password(protocol::kChallengeLength); };
  e.temporary_enabled = [] { return cfg::password_security::temporary_enabled(); };
  e.temporary_password = [] { return cfg::password_security::temporary_password(); };
  e.rotate_temporary = [] {
    cfg::password_security::update_temporary_password();
    return cfg::password_security::temporary_password();
  };
  e.permanent_enabled = [] { return cfg::password_security::permanent_enabled(); };
  e.permanent_hash = [] { return stored_permanent_hash(); };
  e.logon_screen_password_allowed = [] { return false; };
  e.at_logon_or_locked = [] { return platform::console_is_root() || platform::is_screen_locked(); };
  e.is_background_server = [] { return common::is_server(); };
  // Another user's main window counts only when the console belongs to root.
  e.main_window_running = [] { return common::check_process("", common::get_active_username() != "root"); };
  e.hostname = [] { return common::get_host_name(); };
  e.username = [] { return platform::console_owner("-l"); };
  e.two_factor_enabled = [] { return auth_2fa::main_has_valid_2fa_sync(cfg::Config::get_option("2fa")); };
  e.verify_two_factor = [](std::string_view code) {
    return auth_2fa::verify_login_code(cfg::Config::get_option("2fa"), code,
                                       auth_2fa::unix_seconds(cfg::process_clock()));
  };
  e.two_factor_notice.code = [] {
    return auth_2fa::current_code(cfg::Config::get_option("2fa"), auth_2fa::unix_seconds(cfg::process_clock()));
  };
  e.two_factor_notice.bot = []() -> kmr_common::Result<std::optional<audit::BotSettings>> {
    KMR_TRY_ASSIGN(auto bot, auth_2fa::telegram_bot_from_json(cfg::Config::get_option("bot")));
    if (!bot) return std::optional<audit::BotSettings>();
    return std::optional<audit::BotSettings>(audit::BotSettings{bot->token, bot->chat_id});
  };
  e.two_factor_notice.post = [](std::string url, std::string body) {
    return auth_2fa::bot_api_post_with_status(std::move(url), std::move(body));
  };
  e.temporary_failures = &TemporaryPasswordFailures::global();
  e.failures = &LoginFailures::global();
  e.shared = &SharedState::global();
  e.unauthenticated = &UnauthenticatedConnections::global();
  e.qos = &video_qos::SharedVideoQoS::global();
  e.cm = process_cm_link_env();
  e.lock_screen = [] { KMR_LOG_INFO(logger, "screen lock after session end is not available on this machine"); };
  e.builtin = [](std::string_view k) { return common::get_builtin_setting(k); };
  e.run_me = [](const std::vector<std::string>& a) { return common::run_me(a); };
  e.restart_system = [] {
    auto commands = platform::make_system_commands();
    return platform::restart_system(*commands);
  };
  e.take_print_job = [](std::string_view) { return std::optional<std::vector<uint8_t>>(); };  // no printer here
  e.cached_cursor = [](uint64_t) { return std::optional<kmr::CursorData>(); };
  e.terminal_service_flag = [](std::string_view service_id, std::string_view peer) {
    const auto refused = terminal_service::Registry::process()->service_flag(service_id, peer);
    return !refused ? 2 : (*refused ? 1 : 0);
  };
  e.input_times = &InputTimes::global();
  e.local_files = &::clipboard::local_file_server();
  e.clip_channels = &::clipboard::clip_file_channels();
  e.disconnect_requests = [] { return kmrs_http::subscribe_disconnect_requests(); };
  return e;
}

struct Connection::Events {
  std::optional<kmr_common::NextFrame> frame;
  std::optional<QueuedMessage> main, video;
  std::optional<std::optional<ipc::Data>> cm, privacy;
  std::optional<kmrs_http::DisconnectList> disconnect;
  bool evicted = false;
};

namespace {

// Members a caller left empty take the process's own.
void fill_from_process(ConnectionEnv& e) {
  const bool any_missing = !e.option || !e.my_id || !e.salt || !e.challenge || !e.temporary_enabled ||
                           !e.temporary_password || !e.rotate_temporary || !e.permanent_enabled || !e.permanent_hash ||
                           !e.logon_screen_password_allowed || !e.at_logon_or_locked || !e.hostname || !e.username ||
                           !e.two_factor_enabled || !e.verify_two_factor || !e.temporary_failures || !e.failures ||
                           !e.shared || !e.unauthenticated || !e.qos || !e.lock_screen || !e.builtin || !e.run_me ||
                           !e.restart_system || !e.take_print_job || !e.cached_cursor || !e.terminal_service_flag ||
                           !e.input_times;
  if (!any_missing) return;
  ConnectionEnv p = process_connection_env();
  auto take = [](auto& mine, auto& theirs) {
    if (!mine) mine = std::move(theirs);
  };
  take(e.option, p.option);
  take(e.my_id, p.my_id);
  take(e.salt, p.salt);
  take(e.challenge, p.challenge);
  take(e.temporary_enabled, p.temporary_enabled);
  take(e.temporary_password, p.temporary_password);
  take(e.rotate_temporary, p.rotate_temporary);
  take(e.permanent_enabled, p.permanent_enabled);
  take(e.permanent_hash, p.permanent_hash);
  take(e.logon_screen_password_allowed, p.logon_screen_password_allowed);
  take(e.at_logon_or_locked, p.at_logon_or_locked);
  take(e.hostname, p.hostname);
  take(e.username, p.username);
  take(e.two_factor_enabled, p.two_factor_enabled);
  take(e.verify_two_factor, p.verify_two_factor);
  take(e.temporary_failures, p.temporary_failures);
  take(e.failures, p.failures);
  take(e.shared, p.shared);
  take(e.unauthenticated, p.unauthenticated);
  take(e.qos, p.qos);
  take(e.lock_screen, p.lock_screen);
  take(e.builtin, p.builtin);
  take(e.run_me, p.run_me);
  take(e.restart_system, p.restart_system);
  take(e.take_print_job, p.take_print_job);
  take(e.cached_cursor, p.cached_cursor);
  take(e.terminal_service_flag, p.terminal_service_flag);
  take(e.input_times, p.input_times);
}

}  // namespace

Connection::Connection(Args args, kmr_common::Stream stream, ConnectionEnv env, kmr_common::Timers& timers,
                       const cfg::Clock& clock)
    : args_(std::move(args)), stream_(std::move(stream)), env_(std::move(env)), timers_(&timers), clock_(&clock) {
  args_.peer_ip = normalized_peer_ip(args_.peer_ip);
  fill_from_process(env_);
  if (!env_.voice) env_.voice = no_voice_call_audio();
  if (!env_.privacy) env_.privacy = no_privacy_mode_layer();
  // Audit records follow the connection's own settings, ID and time.
  if (!env_.audit.option) env_.audit.option = env_.option;
  if (!env_.audit.device_id) env_.audit.device_id = env_.my_id;
  if (env_.audit.timers == nullptr) env_.audit.timers = timers_;
  if (env_.audit.clock == nullptr) env_.audit.clock = clock_;
  // A manager link needs all of its calls; a partial one is none.
  if (!env_.cm.start || !env_.cm.running_as_root || !env_.cm.console_is_root) env_.cm.connect = nullptr;
  if (!env_.cm.times) env_.cm.times = env_.input_times;
}

asio::awaitable<Connection::Ended> Connection::start(Args args, kmr_common::Stream stream,
                                                                           ConnectionEnv env,
                                                                           kmr_common::Timers& timers,
                                                                           const cfg::Clock& clock) {
  Connection c(std::move(args), std::move(stream), std::move(env), timers, clock);
  co_return co_await c.run();
}

asio::awaitable<Connection::Ended> Connection::run() {
  SharedState& shared = *env_.shared;
  shared.add_alive_connection(args_.id);
  // Only permissions from the key-verified rendezvous link reach here (PeerGrants).
  const auto control = shared.register_control_permissions(args_.id, args_.control_permissions);
  args_.control_permissions = control;

  auto ex = co_await asio::this_coro::executor;
  hash_.salt = env_.salt();
  hash_.challenge = env_.challenge();
  main_q_ = make_message_channel(ex);
  video_q_ = make_message_channel(ex);
  inner_.emplace(args_.id, main_q_, video_q_, *clock_);
  to_cm_ = make_data_queue(ex);
  from_cm_ = make_data_queue(ex);
  privacy_ = make_data_queue(ex);
  if (env_.disconnect_requests) disconnects_ = env_.disconnect_requests();
  audit_ = std::make_unique<audit::ConnectionAudit>(ex, env_.audit, args_.id);
  audit_->peer().ip = args_.peer_ip.to_string();

  const std::string access_mode = env_.option("access-mode");
  auto perm = [&](std::string_view key) { return permission(key, control, access_mode, env_.option(key)); };
  perms_.keyboard = perm("enable-keyboard");
  perms_.clipboard = perm("enable-clipboard");
  perms_.audio = perm("enable-audio");
  perms_.file = perm("enable-file-transfer");
  perms_.restart = perm("enable-remote-restart");
  perms_.recording = perm("enable-record-session");
  perms_.block_input = perm("enable-block-input");
  perms_.privacy_mode = perm("enable-privacy-mode");

  if (!co_await open()) {
    audit_->close();
    main_q_->close();
    video_q_->close();
    to_cm_->close();
    privacy_->close();
    if (disconnects_) disconnects_->close();
    shared.unregister_control_permissions(args_.id);
    shared.remove_alive_connection(args_.id);
    args_.guard.reset();
    Ended refused;
    co_return refused;
  }

  main_ho_ = make_hand_off<MessageChannel>(ex);
  video_ho_ = make_hand_off<MessageChannel>(ex);
  cm_ho_ = make_hand_off<DataQueue>(ex);
  privacy_ho_ = make_hand_off<DataQueue>(ex);
  asio::co_spawn(ex, pump(main_q_, main_ho_), asio::detached);
  asio::co_spawn(ex, pump(video_q_, video_ho_), asio::detached);
  asio::co_spawn(ex, pump(from_cm_, cm_ho_), asio::detached);
  asio::co_spawn(ex, pump(privacy_, privacy_ho_), asio::detached);
  if (disconnects_) {
    disconnect_ho_ = make_hand_off<DisconnectHandOff>(ex);
    asio::co_spawn(ex, pump_disconnects(disconnects_, disconnect_ho_), asio::detached);
  }

  start_time_ = last_recv_time_ = now();
  stream_.set_send_timeout(kSendTimeoutMs);
  if (env_.injector) input_ = std::make_unique<InputThread>(env_.injector, *clock_);
  co_await main_loop();
  co_await teardown();
  Ended ended;
  ended.linger = linger();
  if (ended.linger) ended.stream.emplace(std::move(stream_));
  ended.guard = std::move(args_.guard);
  shared.unregister_control_permissions(args_.id);
  shared.remove_alive_connection(args_.id);
  co_return ended;
}

asio::awaitable<bool> Connection::open() {
  const std::string ip = args_.peer_ip.to_string();
  KMR_LOG_DEBUG(logger, "#{} Connection opened from {}.", args_.id, ip);
  if (!ip_whitelisted(parse_whitelist(env_.option("whitelist")), args_.peer_ip)) {
    co_await send_login_error(protocol::login_error::kIpBlocked);
    raise_alarm(0, "ip " + ip);
    co_await pause(1000ms);
    co_return false;
  }
  if (env_.is_background_server && env_.is_background_server() &&
      env_.option("allow-only-conn-window-open") == "Y" &&
      !(env_.main_window_running && env_.main_window_running())) {
    co_await send_login_error(protocol::login_error::kMainWindowNotOpen);
    co_await pause(1000ms);
    co_return false;
  }
  post_open_audit();
  kmr::Message greeting;
  greeting.set_hash(hash_);
  co_await send(greeting);
  const std::array<std::pair<bool, PermissionInfo::Permission>, 8> notices{{
      {perms_.keyboard, PermissionInfo::Permission::Keyboard},
      {perms_.clipboard, PermissionInfo::Permission::Clipboard},
      {perms_.audio, PermissionInfo::Permission::Audio},
      {perms_.file, PermissionInfo::Permission::File},
      {perms_.restart, PermissionInfo::Permission::Restart},
      {perms_.recording, PermissionInfo::Permission::Recording},
      {perms_.block_input, PermissionInfo::Permission::BlockInput},
      {perms_.privacy_mode, PermissionInfo::Permission::PrivacyMode},
  }};
  for (const auto& [on, p] : notices) {
    if (!on) co_await send_permission_info(p, false);
  }
  co_return true;
}

asio::awaitable<void> Connection::wait_events(uint64_t ms, Events& ev) {
  using namespace asio::experimental::awaitable_operators;
  auto frame_op = [&]() -> asio::awaitable<void> { ev.frame.emplace(co_await stream_.next()); };
  auto evict_op = [&]() -> asio::awaitable<void> {
    if (!args_.guard || args_.guard->empty()) co_return co_await forever();
    co_await args_.guard->wait_evicted();
    ev.evicted = args_.guard->evicted();
  };
  auto won = co_await (frame_op() || receive_into(main_ho_, ev.main, main_ended_) ||
                       receive_into(video_ho_, ev.video, video_ended_) || receive_into(cm_ho_, ev.cm, cm_ended_) ||
                       receive_into(privacy_ho_, ev.privacy, privacy_ended_) ||
                       receive_into(disconnect_ho_, ev.disconnect, disconnect_ended_) || evict_op() ||
                       timers_->wait(ms));
  // A read cut short because another branch won is no error of the stream.
  if (ev.frame && !ev.frame->ok() && won.index() != 0) ev.frame.reset();
  // The manager link ended.
  if (ev.cm && !*ev.cm) {
    cm_ended_ = true;
    ev.cm.reset();
  }
}

asio::awaitable<void> Connection::main_loop() {
  SteadyTime next_tick = start_time_;  // the first tick passes at once
  std::minstd_rand rng(static_cast<uint32_t>(args_.id) * 2654435761u);
  while (!closed_) {
    const auto t = now();
    if (!authorized_ && t >= start_time_ + kLoginDeadline) {
      on_close("Timeout", true);
      co_return;
    }
    if (t >= next_tick) {
      next_tick = t + 1s;
      if (!co_await on_tick(t)) co_return;
      continue;
    }
    if (t >= next_file_tick_) {
      if (!co_await on_file_timer()) co_return;
      continue;
    }
    auto wake = std::min(next_tick, next_file_tick_);
    if (!authorized_) wake = std::min(wake, start_time_ + kLoginDeadline);
    Events ev;
    co_await wait_events(ms_until(t, wake), ev);
    // Several branches may be ready after one wait; a random first one keeps
    // a busy queue from always going ahead of the others.
    const int first = static_cast<int>(rng() % 7);
    for (int k = 0; k < 7 && !closed_; ++k) {
      bool go_on = true;
      switch ((first + k) % 7) {
        case 0:
          if (ev.evicted) {
            on_close("Timeout", true);
            go_on = false;
          }
          break;
        case 1:
          if (ev.frame) go_on = co_await on_frame(std::move(*ev.frame));
          break;
        case 2:
          if (ev.cm) go_on = co_await on_cm_data(std::move(**ev.cm));
          break;
        case 3:
          if (ev.video) go_on = co_await on_video_queue(std::move(*ev.video));
          break;
        case 4:
          if (ev.main) go_on = co_await on_main_queue(std::move(*ev.main));
          break;
        case 5:
          if (ev.privacy && *ev.privacy && std::holds_alternative<ipc::data::Close>(**ev.privacy)) {
            kmr::BackNotification n;
            n.set_privacy_mode_state(kmr::BackNotification::PrivacyModeState::PrvOnByOther);
            kmr::Misc misc;
            misc.set_back_notification(std::move(n));
            kmr::Message m;
            m.set_misc(std::move(misc));
            auto sent = co_await stream_.send(m);
            if (!sent.ok()) KMR_LOG_DEBUG(logger, "Failed to send the last message before closing: {}", sent.error());
            on_close("privacy mode", false);
            go_on = false;
          }
          break;
        case 6:
          if (ev.disconnect && std::find(ev.disconnect->begin(), ev.disconnect->end(), args_.id) != ev.disconnect->end()) {
            closed_by_request_ = true;
            co_await send_close_reason(protocol::kCloseByWebConsole);
            on_close("web console", true);
            go_on = false;
          }
          break;
      }
      if (!go_on) co_return;
    }
  }
}

asio::awaitable<bool> Connection::on_tick(SteadyTime t) {
  // Housekeeping.
  if (env_.shared) env_.shared->check_keep_awake_option();
  co_await answer_unlinked_requests();
  if (remove_log_) {
    for (auto& d : remove_log_->on_timer(t)) send_to_cm(std::move(d));
  }
  if (authorized_) update_supported_encoding();
  if (auto_disconnect_ && t - auto_disconnect_->first > std::chrono::minutes(auto_disconnect_->second)) {
    co_await send_close_reason(protocol::kCloseInactivity);
    on_close("auto disconnect", true);
    co_return false;
  }
  // The second timer.
  if (t - last_recv_time_ >= kSilenceLimit) {
    on_close("Timeout", true);
    co_return false;
  }
  if (!last_test_delay_ && !(authorized_ && port_forward_socket_)) {
    last_test_delay_ = t;
    kmr::TestDelay td;
    td.from_client = false;
    td.last_delay = last_delay_ms_;
    if (env_.qos) {
      std::lock_guard lock(env_.qos->mu);
      td.target_bitrate = env_.qos->qos.bitrate();
    }
    kmr::Message m;
    m.set_test_delay(std::move(td));
    co_await send(m);
  } else if (env_.qos && last_test_delay_) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(t - *last_test_delay_).count();
    std::lock_guard lock(env_.qos->mu);
    env_.qos->qos.on_timeout(args_.id, static_cast<uint64_t>(std::max<int64_t>(age, 0)), t, wall_ms());
  }
  co_return true;
}

asio::awaitable<bool> Connection::on_frame(kmr_common::NextFrame frame) {
  if (!frame.ok()) {
    on_close(frame.error(), true);
    co_return false;
  }
  if (!*frame) {
    on_close("Reset by the peer", true);
    co_return false;
  }
  last_recv_time_ = now();
  if (authorized_ && env_.shared && login_request_) {
    if (auto lr = env_.shared->session_last_receive(session_key())) lr->set(last_recv_time_);
  }
  auto msg = kmr::Message::parse_from_bytes(**frame);
  if (!msg.ok()) co_return true;
  if (!co_await on_message(std::move(msg).value())) co_return false;
  co_await run_pending_privacy();
  if (port_forward_socket_ && authorized_) {
    KMR_LOG_INFO(logger, "Port forward, last_test_delay is none: {}", !last_test_delay_);
    // The loop hands the stream to the byte relay (run in the teardown).
    if (!last_test_delay_) co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Connection::on_video_queue(QueuedMessage item) {
  inner_->taken(item);
  const auto& [queued, msg] = item;
  // A peer that acknowledges frames itself paces the service with video_received.
  if (msg->has_video_frame() && !(login_request_ && login_request_->video_ack_required)) {
    if (auto server = args_.server.lock()) server->on_video_frame_fetched(msg->video_frame().display, args_.id, queued);
  }
  auto sent = co_await stream_.send(*msg);
  if (!sent.ok()) {
    on_close(sent.error(), false);
    co_return false;
  }
  co_return true;
}

asio::awaitable<bool> Connection::on_main_queue(QueuedMessage item) {
  inner_->taken(item);
  const auto& [queued, msg] = item;
  const kmr::Message* out = msg.get();
  kmr::Message scaled;
  switch (msg->union_case()) {
    case kmr::Message::UnionCase::kAudioFrame:
      if (!audio_frame_fresh(queued, now())) co_return true;
      break;
    case kmr::Message::UnionCase::kPeerInfo:
      displays_ = msg->peer_info().displays;
      break;
    case kmr::Message::UnionCase::kCursorPosition: {
      if (choices_.follow_remote_cursor) {
        co_await follow_cursor_display(msg->cursor_position().x, msg->cursor_position().y);
      }
      std::optional<DisplayArea> area;
      if (current_display_ >= 0 && static_cast<size_t>(current_display_) < displays_.size()) {
        area = display_area(displays_[static_cast<size_t>(current_display_)]);
      }
      scaled.set_cursor_position(scale_cursor_position(msg->cursor_position(), area));
      out = &scaled;
      break;
    }
    case kmr::Message::UnionCase::kCliprdr:
      if (!co_await handle_local_clipboard(msg->cliprdr())) co_return true;
      break;
    case kmr::Message::UnionCase::kMisc:
      if (msg->misc().union_case() == kmr::Misc::UnionCase::kStopService) {
        co_await send_close_reason("");
        on_close("stop service", false);
        co_return false;
      }
      break;
    default:
      break;
  }
  auto sent = co_await stream_.send(*out);
  if (!sent.ok()) {
    on_close(sent.error(), false);
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Connection::teardown() {
  if (port_forward_socket_) co_await run_port_forward_relay();
  post_close_audit();
  if (auto server = args_.server.lock()) {
    server->close_connections(*inner_);
    // No video service keeps waiting for this connection's acknowledgement.
    server->on_video_frame_fetched_by_conn(args_.id, std::nullopt);
  }
  stop_terminal_service();
  on_close("End", true);
  KMR_LOG_INFO(logger, "#{} connection loop exited", args_.id);
  if (cm_link_running_) {
    // What was queued for the manager goes out before the end mark; the
    // link's waits before the relay (login window, start pauses) end now.
    (void)to_cm_->try_send(boost::system::error_code{}, std::optional<ipc::Data>());
    cm_link_cancel_->emit(asio::cancellation_type::terminal);
    co_await cm_link_done_->async_receive(asio::as_tuple(asio::use_awaitable));
  }
  to_cm_->close();
  main_q_->close();
  video_q_->close();
  privacy_->close();
  from_cm_->close();
  for (auto* h : {main_ho_.get(), video_ho_.get()}) end_hand_off(*h);
  // What a peer never read goes now, not when the last service lets go.
  drop_queued(*main_q_);
  drop_queued(*video_q_);
  for (auto* h : {cm_ho_.get(), privacy_ho_.get()}) end_hand_off(*h);
  if (disconnects_) disconnects_->close();
  if (disconnect_ho_) end_hand_off(*disconnect_ho_);
  if (input_) input_->stop();
  // The local user gets the input back when the peer that blocked it goes.
  if (input_block_asked_ && env_.block_input) {
    if (auto st = env_.block_input(args_.id, false); !st.ok()) KMR_LOG_WARN(logger, "#{} {}", args_.id, st.error());
  }
  stop_clip_file_bridge();
  end_av();
  if (authorized_guard_) {
    const auto kind = authorized_guard_->kind();
    authorized_guard_.reset();
    if (env_.authorized_end) {
      env_.authorized_end(args_.id, kind == AuthorizedConnType::kRemote || kind == AuthorizedConnType::kViewCamera,
                          env_.shared != nullptr && env_.shared->remote_connection_count() > 0);
    }
  }
  if (env_.stop_cursor_tracking_if_idle && env_.shared) {
    env_.stop_cursor_tracking_if_idle(env_.shared->remote_connection_count());
  }
  if (env_.qos && authorized_) {
    std::lock_guard lock(env_.qos->mu);
    env_.qos->qos.on_connection_close(args_.id, now());
  }
  drop_login_request();
  audit_->close();
  if (env_.cm.children) env_.cm.children->reap();
  // What a logged-in peer moved through the server is freed by now.
  if (authorized_) platform::release_free_heap();
}

std::optional<std::chrono::milliseconds> Connection::linger() {
  if (!close_reason_sent_) return std::nullopt;
  if (args_.linger_short || stream_.webrtc() != nullptr) return 1000ms;
  if (closed_by_request_) return authorized_ ? std::chrono::milliseconds(10000) : std::chrono::milliseconds(1000);
  return std::nullopt;
}

asio::awaitable<void> Connection::send(const kmr::Message& msg) {
  auto sent = co_await stream_.send(msg);
  if (!sent.ok()) KMR_LOG_DEBUG(logger, "#{} send failed: {}", args_.id, sent.error());
}

asio::awaitable<void> Connection::send_login_error(std::string_view text) {
  kmr::LoginResponse resp;
  resp.set_error(std::string(text));
  resp.trusted_device_v2_supported = trusted_devices_supported();
  kmr::Message m;
  m.set_login_response(std::move(resp));
  co_await send(m);
}

asio::awaitable<void> Connection::send_permission_info(PermissionInfo::Permission permission, bool enabled) {
  kmr::PermissionInfo info;
  info.permission = permission;
  info.enabled = enabled;
  kmr::Misc misc;
  misc.set_permission_info(std::move(info));
  kmr::Message m;
  m.set_misc(std::move(misc));
  co_await send(m);
}

asio::awaitable<void> Connection::send_close_reason(std::string_view reason) {
  auto sent = co_await stream_.send(protocol::close_reason_message(protocol::controlled_close_reason(reason)));
  if (sent.ok()) {
    close_reason_sent_ = true;
  } else {
    KMR_LOG_DEBUG(logger, "Failed to send CloseReason: {}", sent.error());
  }
  if (login_request_ && env_.shared) env_.shared->check_remove_session(args_.id, session_key());
}

void Connection::on_close(std::string_view reason, bool lock) {
  if (closed_) return;
  closed_ = true;
  KMR_LOG_INFO(logger, "#{} Connection closed: {}", args_.id, reason);
  if (mux_) mux_->shutdown();
  if (port_forward_socket_) {
    boost::system::error_code ignored;
    port_forward_socket_->close(ignored);
    port_forward_socket_.reset();
  }
  if (lock && choices_.lock_after_session_end && perms_.keyboard && env_.shared && login_request_ &&
      !env_.shared->has_newer_remote_session(args_.id, session_key()) && env_.lock_screen) {
    env_.lock_screen();
  }
  if (chat_unanswered_ || file_transferred_) {
    send_to_cm(ipc::Data{ipc::data::Disconnected{}});
  } else {
    send_to_cm(ipc::Data{ipc::data::Close{}});
  }
}

asio::awaitable<void> Connection::pause(std::chrono::milliseconds d) {
  co_await timers_->wait(static_cast<uint64_t>(d.count()));
}

uint64_t Connection::wall_ms() const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->system_now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

void Connection::raise_alarm(int type, std::string_view detail) const {
  KMR_LOG_DEBUG(logger, "#{} alarm type {}: {}", args_.id, type, detail);
  const std::string ip = args_.peer_ip.to_string();
  const std::string id = login_request_ ? login_request_->my_id : std::string();
  const std::string name = login_request_ ? login_request_->my_name : std::string();
  audit_->peer().id = id;
  audit_->peer().name = name;
  if (type == 9) {
    audit_->post_scope_violation(detail, audit_kind(kind_));
  } else if (type == 0) {
    audit_->post_alarm(type, nlohmann::json{{"ip", ip}});
  } else {
    audit_->post_alarm(type, nlohmann::json{{"ip", ip}, {"id", id}, {"name", name}});
  }
}

}  // namespace marivolte::server::connection
