#include "server/connection/connection.hpp"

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

#include "kmr_common/log/log.hpp"
#include "platform/heap.hpp"
#include "protocol/misc_rules.hpp"
#include "protocol/peer_rules.hpp"
#include "server/connection/access_lists.hpp"
#include "server/connection/hand_off.hpp"
#include "server/terminal_service/terminal_service.hpp"
#include "server/video_qos/video_qos.hpp"

namespace marivolte::server::connection {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kmr::PermissionInfo;
namespace cfg = kmr_common::config;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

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
  inner_.emplace(args_.id, main_q_, video_q_, *clock_, env_.max_queued_bytes);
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

  main_ho_ = make_hand_off<BatchHandOff>(ex);
  video_ho_ = make_hand_off<BatchHandOff>(ex);
  cm_ho_ = make_hand_off<DataQueue>(ex);
  privacy_ho_ = make_hand_off<DataQueue>(ex);
  asio::co_spawn(ex, pump_batches(main_q_, main_ho_, kMaxQueuedBatch), asio::detached);
  asio::co_spawn(ex, pump_batches(video_q_, video_ho_, kMaxQueuedBatch), asio::detached);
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
  release_pressed_keys();
  if (input_) input_->stop();
  // Its pointer leaves the screen; a connection that never showed it starts nothing.
  if (whiteboard_shown_ && env_.whiteboard) env_.whiteboard(args_.id, false);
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
    env_.privacy->turn_off_before_lock(args_.id);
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
