// The peer's messages as the connection task handles them: the login
// request, the second factor, the switch-sides answer, the logon step, and
// the scope check of a logged-in peer's messages.
#include <sodium.h>

#include <algorithm>
#include <utility>

#include "common/server_addr.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/secret.hpp"
#include "protocol/login_password.hpp"
#include "protocol/misc_rules.hpp"
#include "protocol/peer_rules.hpp"
#include "protocol/version.hpp"
#include "server/connection/access_lists.hpp"
#include "server/connection/connection.hpp"
#include "server/video_qos/video_qos.hpp"

namespace marivolte::server::connection {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::SessionKind;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

using protocol::wipe_bytes;
using protocol::wipe_text;

// The peer's password answer, OS credentials and device token.
void wipe_request(kmr::LoginRequest& r) {
  wipe_bytes(r.password);
  wipe_bytes(r.trusted_device_v2_token);
  if (r.os_login.has()) {
    wipe_text(r.os_login.mut().username);
    wipe_text(r.os_login.mut().password);
  }
}

AuthorizedConnType conn_type(std::optional<SessionKind> k) {
  if (!k) return AuthorizedConnType::kUnknown;
  switch (*k) {
    case SessionKind::kRemoteDesktop: return AuthorizedConnType::kRemote;
    case SessionKind::kFileTransfer: return AuthorizedConnType::kFileTransfer;
    case SessionKind::kPortForward: return AuthorizedConnType::kPortForward;
    case SessionKind::kCameraView: return AuthorizedConnType::kViewCamera;
    case SessionKind::kTerminal: return AuthorizedConnType::kTerminal;
  }
  return AuthorizedConnType::kUnknown;
}

bool is_input(const kmr::Message& m) {
  using C = kmr::Message::UnionCase;
  const auto c = m.union_case();
  return c == C::kMouseEvent || c == C::kKeyEvent || c == C::kPointerDeviceEvent;
}

}  // namespace

void Connection::drop_login_request() {
  if (login_request_) {
    wipe_request(*login_request_);
    if (env_.observe_login_request) env_.observe_login_request(*login_request_, false);
  }
  login_request_.reset();
}

SessionKey Connection::session_key() const {
  if (!login_request_) return {};
  return SessionKey{login_request_->my_id, login_request_->my_name, login_request_->session_id};
}

bool Connection::peer_at_least(std::string_view v) const {
  return login_request_ && protocol::version_at_least(login_request_->version, v);
}

asio::awaitable<bool> Connection::on_message(kmr::Message msg) {
  using C = kmr::Message::UnionCase;
  if (msg.has_misc() && msg.misc().union_case() == kmr::Misc::UnionCase::kCloseReason) {
    on_close(protocol::on_close_reason_received(msg.misc().close_reason()), true);
    if (login_request_ && env_.shared) env_.shared->check_remove_session(args_.id, session_key());
    co_return false;
  }
  if (authorized_ && msg.union_case() != C::kLoginRequest) {
    const protocol::ScopePolicy policy{env_.option("allow-scope-violation-alarm") == "Y",
                                       env_.option("allow-scope-violation-close") == "Y"};
    const auto verdict = scope_guard_->check(msg, policy);
    if (!verdict.handle) {
      if (verdict.raise_alarm) raise_alarm(9, verdict.name);
      if (verdict.close) {
        co_await send_close_reason(protocol::kConnectionNotAllowed);
        on_close(protocol::kScopeViolationReason, true);
        co_return false;
      }
      co_return true;
    }
  }
  switch (msg.union_case()) {
    case C::kLoginRequest:
      if (authorized_) co_return true;
      co_return co_await on_login_request(std::move(msg.mut_login_request()));
    case C::kTestDelay:
      on_test_delay(msg.test_delay());
      co_return true;
    case C::kSwitchSidesResponse:
      co_return co_await on_switch_sides(msg.switch_sides_response());
    case C::kAuth2fa:
      if (!two_factor_pending_) co_return true;
      co_return co_await on_two_factor(msg.auth_2fa());
    default:
      break;
  }
  if (!authorized_) co_return true;
  if (msg.has_port_forward_channel()) {
    handle_port_forward_channel(std::move(msg.mut_port_forward_channel()));
    co_return true;
  }
  if (auto r = co_await on_display_request(msg)) co_return *r;
  if (auto r = co_await on_av_request(msg)) co_return *r;
  if (is_input(msg) || msg.has_os_login()) {
    co_await on_input(std::move(msg));
    co_return true;
  }
  if (msg.has_terminal_action()) co_return co_await on_terminal_action(msg.terminal_action());
  if (msg.has_misc()) {
    const auto& misc = msg.misc();
    if (misc.union_case() == kmr::Misc::UnionCase::kChatMessage) {
      chat_unanswered_ = true;
      send_to_cm(ipc::Data{ipc::data::ChatMessage{misc.chat_message().text}});
      co_return true;
    }
    if (misc.union_case() == kmr::Misc::UnionCase::kOption) {
      if (kind_ && *kind_ != SessionKind::kRemoteDesktop) {
        // File transfers and port forwards never apply an option message.
        const auto f = protocol::filter_option_for_scope(*kind_, misc.option());
        if (f && f->option) apply_option(*f->option);
      } else {
        apply_option(misc.option());
      }
      co_return true;
    }
  }
  if (msg.has_clipboard() || msg.has_multi_clipboards()) {
    on_clipboard(std::move(msg));
    co_return true;
  }
  if (msg.has_cliprdr()) {
    co_await on_cliprdr(std::move(msg.mut_cliprdr()));
    co_return true;
  }
  if (msg.has_file_action()) {
    co_await on_file_action(std::move(msg.mut_file_action()));
    co_return true;
  }
  if (msg.has_file_response()) {
    on_file_response(std::move(msg.mut_file_response()));
    co_return true;
  }
  if (msg.has_misc()) co_return co_await on_misc(std::move(msg.mut_misc()));
  KMR_LOG_DEBUG(logger, "#{} message {} not handled here", args_.id, protocol::message_member_name(msg));
  co_return true;
}

void Connection::on_test_delay(const kmr::TestDelay& td) {
  auto r = round_trip_.on_test_delay(td, steady_ms());
  if (r.echo) {
    inner_->send(std::move(*r.echo));
    return;
  }
  if (!r.measured_ms || !env_.qos) return;
  std::lock_guard lock(env_.qos->mu);
  env_.qos->qos.update_network_delay(args_.id, *r.measured_ms, now(), wall_ms());
}

void Connection::apply_option(const kmr::OptionMessage& o) {
  KMR_LOG_INFO(logger, "#{} Option update: {}", args_.id, o.debug_string());
  const auto kind = conn_type(kind_);
  const OneWaySettings w = one_way();
  auto plan = plan_option_update(choices_, o, perms_, kind, false,
                                 login_request_ ? login_request_->version : std::string(), w);
  if (plan.privacy_mode) pending_old_privacy_ = plan.privacy_mode;
  if (plan.block_input != OptionUpdatePlan::BlockInput::kNone) on_block_input(plan.block_input);
  if (plan.empty_clipboard_files && env_.try_empty_clipboard_files) env_.try_empty_clipboard_files(args_.id);
  if (env_.qos) {
    std::lock_guard lock(env_.qos->mu);
    if (plan.image_quality) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->system_now().time_since_epoch());
      env_.qos->qos.user_image_quality(args_.id, *plan.image_quality, static_cast<uint64_t>(ms.count()));
    }
    if (plan.custom_fps) env_.qos->qos.user_custom_fps(args_.id, *plan.custom_fps);
  }
  if (auto server = args_.server.lock(); server && authorized_) {
    for (const auto& [name, on] : plan.subscriptions) server->subscribe(name, *inner_, on);
    if (plan.update_decoding) server->report_decoding(args_.id, o.supported_decoding.get());
  }
  if (plan.terminal_persistent) on_terminal_persistent(*plan.terminal_persistent);
  if (plan.show_my_cursor && env_.whiteboard) {
    if (*plan.show_my_cursor || whiteboard_shown_) env_.whiteboard(args_.id, *plan.show_my_cursor);
    whiteboard_shown_ = *plan.show_my_cursor;
  }
}

void Connection::remember_login_request(kmr::LoginRequest req) {
  if (login_request_) {
    wipe_request(*login_request_);
    if (env_.observe_login_request) env_.observe_login_request(*login_request_, false);
  }
  login_request_ = std::move(req);
  if (env_.observe_login_request) env_.observe_login_request(*login_request_, true);
  if (login_request_->option.has()) {
    kmr::OptionMessage o = login_request_->option.get();
    (void)plan_option_update(choices_, o, perms_, AuthorizedConnType::kUnknown, false, login_request_->version,
                             one_way());
  }
}

asio::awaitable<bool> Connection::on_login_request(kmr::LoginRequest req) {
  auto fp = login_scope_fingerprint(req);
  if (!scope_) {
    scope_ = fp;
  } else if (!(*scope_ == fp)) {
    KMR_LOG_WARN(logger, "Rejected login scope change: conn_id={}, initial={}, requested={}", args_.id,
                 protocol::scope_kind_word(protocol::session_kind_of(*login_request_)),
                 protocol::scope_kind_word(protocol::session_kind_of(req)));
    co_await send_login_error(protocol::login_error::kNotAllowed);
    on_close(protocol::login_error::kNotAllowed, true);
    co_return false;
  }
  two_factor_pending_ = false;
  trusted_pending_.reset();
  trusted_response_v2_ = false;
  two_factor_accepted_ = false;
  two_factor_required_ = env_.two_factor_enabled && env_.two_factor_enabled();
  remember_login_request(std::move(req));
  kind_.reset();
  if (!co_await check_id_whitelist()) co_return false;

  const kmr::LoginRequest& r = *login_request_;
  const auto kind = protocol::session_kind_of(r);
  std::string_view key;
  switch (kind) {
    case SessionKind::kFileTransfer: key = "enable-file-transfer"; break;
    case SessionKind::kPortForward: key = "enable-tunnel"; break;
    case SessionKind::kCameraView: key = "enable-camera"; break;
    case SessionKind::kTerminal: key = "enable-terminal"; break;
    case SessionKind::kRemoteDesktop: break;
  }
  if (!key.empty()) {
    const bool ok = permission(key, args_.control_permissions, env_.option("access-mode"), env_.option(key));
    if (auto err = protocol::session_permission_error(kind, ok)) {
      co_await send_login_error(*err);
      co_await pause(1000ms);
      on_close(*err, true);
      co_return false;
    }
  }
  kind_ = kind;
  stream_.set_send_timeout(kind == SessionKind::kRemoteDesktop || kind == SessionKind::kCameraView
                               ? kSendTimeoutMs
                               : kLongSendTimeoutMs);

  if (!common::is_ip_or_domain_with_port(r.username) && r.username != env_.my_id()) {
    co_await send_login_error(protocol::login_error::kOffline);
    on_close(protocol::login_error::kOffline, true);
    co_return false;
  }
  start_pending_cm_link();

  const bool logon_screen =
      env_.logon_screen_password_allowed && env_.logon_screen_password_allowed() && env_.at_logon_or_locked();
  const std::string mode = env_.option("approve-mode");
  const bool usable_password = (env_.temporary_enabled() && !env_.temporary_password().empty()) ||
                               (env_.permanent_enabled() && env_.permanent_hash().has_value());
  if ((mode == "click" && !logon_screen) || (mode != "click" && mode != "password" && !usable_password)) {
    wipe_bytes(login_request_->trusted_device_v2_token);
    co_return co_await approval_path();
  }
  if (is_recent_session(false)) {
    wipe_bytes(login_request_->trusted_device_v2_token);
    if (!co_await logon()) co_return false;
    send_login_to_cm(r.my_id, r.my_name, authorized_);
    co_return true;
  }
  if (!r.password.empty()) {
    FailureCheck check;
    if (!co_await check_failure(FailureClass::kPassword, check)) co_return true;
    const bool right = validate_password(logon_screen);
    env_.failures->report(FailureClass::kPassword, failure_keys(args_.peer_ip), check, right);
    if (!right) {
      record_temporary_result(false);
      co_await send_login_error(protocol::login_error::kWrongPassword);
      send_login_to_cm(r.my_id, r.my_name, false);
      co_return true;
    }
    if (!co_await trusted_device_step()) co_return false;
    if (!co_await logon()) co_return false;
    send_login_to_cm(login_request_->my_id, login_request_->my_name, authorized_);
    co_return true;
  }
  wipe_bytes(login_request_->trusted_device_v2_token);
  // No password: the peer waits for the local user's click.
  if (env_.wake_display) env_.wake_display();
  send_login_to_cm(r.my_id, r.my_name, false);
  co_return true;
}

asio::awaitable<bool> Connection::trusted_device_step() {
  kmr::LoginRequest& r = *login_request_;
  // Only a stream encrypted to this host's key: on a plain stream anyone
  // answering for the address would receive a token or could replay one.
  const bool applies = (primary_method_ == 2 || primary_method_ == 3) && stream_.is_keyed() &&
                       two_factor_required_ && !from_switch_ && env_.option("enable-trusted-devices") != "N" &&
                       (r.trusted_device_v2_supported || !r.hwid.empty());
  if (!applies) {
    wipe_bytes(r.trusted_device_v2_token);
    co_return true;
  }
  auto context = trusted_devices::trusted_device_grant_record(r);
  if (!context.ok()) {
    co_await send_login_error(context.error());
    on_close(context.error(), true);
    co_return false;
  }
  const int64_t now_ms = static_cast<int64_t>(wall_ms());
  auto job = [c = *context, now_ms]() -> trusted_devices::Step<trusted_devices::TokenCheck> {
    // The fingerprint this login is checked under: read now, compared again under the lock.
    auto snapshot = kmr_common::config::trusted_device_config_snapshot();
    if (!snapshot.ok()) return kmr_common::make_error(snapshot.error());
    return trusted_devices::trusted_devices_check_token(snapshot->fingerprint, c.token_verifier, c.binding_digest,
                                                        now_ms);
  };
  auto check = co_await blocking_pool().run(std::move(job));
  if (!check.ok()) {
    if (check.failure.authority_unavailable) {
      trusted_devices::warn_authority_unavailable(check.failure.text);
      co_return true;
    }
    co_await send_login_error(check.failure.text);
    on_close(check.failure.text, true);
    co_return false;
  }
  using trusted_devices::TrustedDeviceOutcome;
  const auto& c = *check.value;
  if (c.outcome == TrustedDeviceOutcome::kNone && !context->v2_supported) co_return true;
  trusted_pending_ = trusted_devices::PendingTrustedDevice{
      c.outcome == TrustedDeviceOutcome::kLegacyDevice && context->v2_supported, c.outcome, c.matched, c.scope,
      c.generation};
  if (c.outcome != TrustedDeviceOutcome::kNone) {
    KMR_LOG_INFO(logger, "#{} trusted device, no second factor needed", args_.id);
    two_factor_required_ = false;
    two_factor_method_ = 2;
  }
  co_return true;
}

asio::awaitable<bool> Connection::enroll_trusted_device() {
  if (!trusted_pending_) co_return true;
  const int64_t now_ms = static_cast<int64_t>(wall_ms());
  // Jobs are named before the await: GCC 12 mishandles temporaries with captures there.
  auto recheck_job = [p = *trusted_pending_, now_ms] { return trusted_devices::trusted_devices_authenticate(p, now_ms); };
  auto recheck = co_await blocking_pool().run(std::move(recheck_job));
  if (!recheck.ok()) {
    if (two_factor_accepted_ && recheck.failure.authority_unavailable) {
      trusted_pending_->issue = false;
      trusted_devices::warn_authority_unavailable(recheck.failure.text);
    } else {
      KMR_LOG_INFO(logger, "#{} trusted-device re-check failed: {}", args_.id, recheck.failure.text);
      trusted_pending_.reset();
      co_await send_login_error(trusted_devices::kAuthenticationFailed);
      on_close(trusted_devices::kAuthenticationFailed, true);
      co_return false;
    }
  }
  // Consumed here: a later answer on this connection issues nothing more.
  const trusted_devices::PendingTrustedDevice pending = *trusted_pending_;
  trusted_pending_.reset();
  // A temporary password may skip the code with a token, never earn one.
  if (primary_method_ != 3) co_return true;
  trusted_response_v2_ = login_request_->trusted_device_v2_supported;
  if (!pending.issue) co_return true;
  trusted_devices::DeviceInfo info;
  info.id = login_request_->my_id;
  info.name = login_request_->my_name;
  info.platform = login_request_->my_platform;
  auto issue_job = [pending, info = std::move(info), now_ms] {
    return trusted_devices::trusted_devices_issue(pending, info, now_ms);
  };
  auto token = co_await blocking_pool().run(std::move(issue_job));
  if (!token.ok()) {
    if (two_factor_accepted_ && token.failure.authority_unavailable) {
      trusted_devices::warn_authority_unavailable(token.failure.text);
      co_return true;
    }
    KMR_LOG_INFO(logger, "#{} trusted-device enrollment failed: {}", args_.id, token.failure.text);
    co_await send_login_error(trusted_devices::kEnrollmentFailed);
    on_close(trusted_devices::kEnrollmentFailed, true);
    co_return false;
  }
  issued_token_ = std::move(*token.value);
  co_return true;
}

asio::awaitable<bool> Connection::approval_path() {
  if (env_.wake_display) env_.wake_display();  // the local user is asked
  send_login_to_cm(login_request_->my_id, login_request_->my_name, false);
  if (peer_at_least("1.2.0")) co_await send_login_error(protocol::login_error::kNoPasswordAccess);
  co_return true;
}

asio::awaitable<bool> Connection::check_failure(FailureClass c, FailureCheck& out) {
  out = env_.failures->check(c, failure_keys(args_.peer_ip), true);
  if (out.allowed()) co_return true;
  if (out.raise_alarm) raise_alarm(out.alarm_type, "login refused for " + args_.peer_ip.to_string());
  co_await send_login_error(out.text());
  co_return false;
}

asio::awaitable<bool> Connection::check_id_whitelist() {
  const auto v = connection::check_id_whitelist(*env_.failures, failure_keys(args_.peer_ip),
                                                env_.option("id-whitelist"), login_request_->my_id);
  switch (v.kind) {
    case IdWhitelistVerdict::Kind::kAllowed:
      co_return true;
    case IdWhitelistVerdict::Kind::kThrottled:
      if (v.check.raise_alarm) raise_alarm(v.check.alarm_type, "login refused for " + args_.peer_ip.to_string());
      co_await send_login_error(v.text());
      co_return false;
    case IdWhitelistVerdict::Kind::kBlocked:
      co_await send_login_error(v.text());
      raise_alarm(10, "id " + login_request_->my_id + ", ip " + args_.peer_ip.to_string() + ", name " +
                          login_request_->my_name);
      co_return false;
  }
  co_return false;
}

bool Connection::validate_password_hash(const protocol::Secret32& h) const {
  return protocol::password_answer_matches(login_request_->password.span(),
                                           protocol::password_answer_from_hash(h, hash_.challenge));
}

bool Connection::validate_one_password(std::string_view password) const {
  if (password.empty()) return false;
  return validate_password_hash(protocol::password_hash(password, hash_.salt));
}

bool Connection::validate_password(bool logon_screen) {
  if (env_.temporary_enabled()) {
    protocol::SecretText temporary(env_.temporary_password());
    if (validate_one_password(temporary.view())) {
      primary_method_ = 2;
      if (env_.shared) env_.shared->remember_session_password(session_key(), temporary.view());
      record_temporary_result(true);
      return true;
    }
  }
  const bool permanent = env_.permanent_enabled();
  if (!permanent && !logon_screen) return false;
  const auto h = env_.permanent_hash();
  if (!h || !validate_password_hash(*h)) return false;
  primary_method_ = 3;
  if (logon_screen && !permanent) KMR_LOG_INFO(logger, "Permanent password accepted via logon-screen fallback");
  return true;
}

void Connection::record_temporary_result(bool success) {
  if (!env_.temporary_enabled()) return;
  const int32_t rotated = env_.temporary_failures->record(env_.temporary_password(), success, env_.rotate_temporary);
  if (rotated > 0) {
    KMR_LOG_WARN(logger, "Temporary password rotated after too many consecutive wrong attempts: failures={}, ip={}",
                 rotated, args_.peer_ip.to_string());
  }
}

bool Connection::is_recent_session(bool two_factor) {
  if (!env_.shared || !login_request_) return false;
  auto rec = env_.shared->recent_session(session_key());
  if (!rec || login_request_->password.empty()) return false;
  if (two_factor) {
    if (!rec->two_factor_passed) return false;
    two_factor_method_ = 1;
  } else {
    if (!validate_one_password(rec->password.view())) return false;
    primary_method_ = 2;
  }
  KMR_LOG_INFO(logger, "is recent session");
  return true;
}

asio::awaitable<bool> Connection::on_two_factor(const kmr::Auth2FA& a) {
  FailureCheck check;
  if (!co_await check_failure(FailureClass::kTwoFactor, check)) co_return true;
  if (!two_factor_required_) co_return true;
  auto ok = env_.verify_two_factor(a.code);
  if (!ok.ok()) co_return true;
  env_.failures->report(FailureClass::kTwoFactor, failure_keys(args_.peer_ip), check, *ok);
  if (!*ok) {
    co_await send_login_error(protocol::login_error::kWrong2fa);
    co_return true;
  }
  two_factor_required_ = false;
  two_factor_method_ = 1;
  two_factor_accepted_ = true;
  if (trusted_pending_) trusted_pending_->issue = a.trust_this_device;
  if (env_.shared) env_.shared->mark_session_two_factor(session_key());
  if (!co_await logon()) co_return false;
  send_login_to_cm(login_request_->my_id, login_request_->my_name, authorized_);
  co_return true;
}

asio::awaitable<bool> Connection::on_switch_sides(const kmr::SwitchSidesResponse& r) {
  if (!r.lr.has() || !env_.shared) co_return true;
  const kmr::LoginRequest& inner = r.lr.get();
  if (!env_.shared->accept_switch_sides(inner.my_id, r.uuid)) co_return true;
  if (protocol::session_kind_of(inner) != SessionKind::kRemoteDesktop) {
    KMR_LOG_WARN(logger, "Rejected switch sides response for non-remote-desktop session; closing connection");
    co_await send_login_error(protocol::login_error::kNotAllowed);
    on_close(protocol::login_error::kNotAllowed, true);
    co_return false;
  }
  kind_.reset();
  remember_login_request(inner);
  if (!co_await check_id_whitelist()) co_return false;
  kind_ = SessionKind::kRemoteDesktop;
  from_switch_ = true;
  primary_method_ = 4;
  if (!co_await logon()) co_return false;
  send_login_to_cm(login_request_->my_id, login_request_->my_name, authorized_);
  start_pending_cm_link();
  co_return true;
}

asio::awaitable<bool> Connection::logon() {
  if (authorized_) co_return true;
  if (two_factor_required_ && !from_switch_ && !is_recent_session(true)) {
    two_factor_pending_ = true;
    KMR_LOG_INFO(logger, "#{} a two-factor code is due", args_.id);
    audit::send_2fa_code_notice(main_q_->get_executor(), env_.two_factor_notice, env_.my_id(),
                                args_.peer_ip.to_string());
    co_await send_login_error(protocol::login_error::k2faRequired);
    co_return true;
  }
  two_factor_pending_ = false;
  if (co_await terminal_os_login() == 0) {
    on_close("Terminal service user mismatch", true);
    co_return false;
  }
  stream_.set_packet_limit(kmr_common::kPostLoginPacketLimit);
  if (login_request_->has_port_forward() && !mux_ && !port_forward_socket_) {
    if (!co_await logon_port_forward()) co_return false;
  }
  // Before the login counts: a device that cannot be enrolled gets no session.
  if (!co_await enroll_trusted_device()) co_return false;

  authorized_ = true;
  if (args_.guard) args_.guard->release();
  if (env_.wake_display) env_.wake_display();
  if (env_.temporary_enabled() && primary_method_ == 2) env_.rotate_temporary();
  env_.failures->clear(FailureClass::kIdWhitelist, failure_keys(args_.peer_ip));
  if (!kind_) kind_ = protocol::session_kind_of(*login_request_);
  scope_guard_.emplace(kind_);
  // Only a remote desktop carries the file clipboard: no thread for others.
  if (kind_ == SessionKind::kRemoteDesktop) start_clip_file_bridge();
  if (env_.shared) {
    auto weak_close = [q = privacy_] {
      (void)q->try_send(boost::system::error_code{}, std::optional<ipc::Data>(ipc::data::Close{}));
    };
    auto privacy_lost = [q = privacy_, id = args_.id] {
      ipc::data::PrivacyModeState lost{id, ipc::PrivacyModeState(ipc::Unit<"OffUnknown">{}), ""};
      (void)q->try_send(boost::system::error_code{}, std::optional<ipc::Data>(std::move(lost)));
    };
    authorized_guard_.emplace(env_.shared->authorize(args_.id, conn_type(kind_), session_key(), weak_close,
                                                     login_request_->version, login_request_->my_platform,
                                                     privacy_lost));
  }
  if (env_.qos && (kind_ == SessionKind::kRemoteDesktop || kind_ == SessionKind::kCameraView)) {
    std::lock_guard lock(env_.qos->mu);
    env_.qos->qos.on_connection_open(args_.id, now(), env_.option("enable-abr"));
  }
  if (env_.option("allow-auto-disconnect") == "Y" && kind_ == SessionKind::kRemoteDesktop) {
    int minutes = 0;
    const std::string t = env_.option("auto-disconnect-timeout");
    if (!t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }) && t.size() < 7) {
      minutes = std::stoi(t);
    }
    auto_disconnect_.emplace(now(), minutes == 0 ? 10 : minutes);
  }
  post_login_audit();
  co_await send_logon_response();
  if (login_request_->option.has()) {
    if (!kind_) {
      KMR_LOG_WARN(logger, "#{} Dropping scoped login options because authorized connection type is unknown", args_.id);
    } else {
      const auto filtered = protocol::filter_login_option(*kind_, login_request_->option.get());
      if (filtered.dropped) {
        KMR_LOG_DEBUG(logger, "#{} Filtering {} session login options outside scope: {}", args_.id,
                      protocol::scope_kind_word(kind_), *filtered.dropped);
      }
      if (filtered.option) apply_option(*filtered.option);
      co_await run_pending_privacy();
    }
  }
  if (kind_ == SessionKind::kRemoteDesktop) subscribe_display_services();
  if (kind_ == SessionKind::kFileTransfer) co_await send_first_listing();
  if (kind_ == SessionKind::kCameraView) {
    subscribe_camera();
    perms_.keyboard = false;
  }
  if (kind_ == SessionKind::kTerminal) perms_.keyboard = false;
  co_return true;
}

asio::awaitable<void> Connection::send_logon_response() {
  kmr::PeerInfo info;
  info.username = env_.username();
  info.hostname = env_.hostname();
  if (info.hostname.empty()) info.hostname = "localhost";
  std::transform(info.hostname.begin(), info.hostname.end(), info.hostname.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
  info.platform = std::string(protocol::kPlatformMac);
  info.version = std::string(protocol::kProgramVersion);
  kmr::LoginResponse resp;
  if (kind_ == SessionKind::kRemoteDesktop || kind_ == SessionKind::kCameraView) {
    if (auto server = args_.server.lock()) {
      if (auto e = server->supported_encoding()) {
        info.encoding.set(*e);
        last_supported_encoding_ = std::move(*e);
      }
    }
  }
  if (kind_ == SessionKind::kCameraView) {
    if (auto server = args_.server.lock()) {
      info.displays = server->cached_sources(true);
      info.current_display = 0;
    }
  }
  // The modes of the shown source, so the peer can offer them before any switch.
  auto shown_resolutions = [&](bool camera, int32_t index) {
    auto server = args_.server.lock();
    if (!server) return;
    auto notice = server->display_switch_notice(camera, index);
    if (notice && notice->has_misc() && notice->misc().has_switch_display() &&
        notice->misc().switch_display().resolutions.has()) {
      info.resolutions.set(notice->misc().switch_display().resolutions.get());
    }
  };
  if (kind_ == SessionKind::kCameraView && !info.displays.empty()) shown_resolutions(true, 0);
  if (kind_ == SessionKind::kRemoteDesktop) {
    if (auto server = args_.server.lock()) {
      auto d = server->displays();
      if (!d.ok()) {
        resp.set_error(d.error());
      } else {
        displays_ = *d;
        info.displays = *d;
        info.current_display = current_display_;
        shown_resolutions(false, current_display_);
      }
    }
  }
  if (kind_ == SessionKind::kRemoteDesktop || kind_ == SessionKind::kCameraView) {
    // Also after a failed display list: the peer is a viewer all the same.
    if (auto server = args_.server.lock()) {
      std::optional<kmr::SupportedDecoding> d;
      if (login_request_ && login_request_->option.has() && login_request_->option.get().supported_decoding.has()) {
        d = login_request_->option.get().supported_decoding.get();
      }
      server->report_decoding(args_.id, std::move(d));
    }
  }
  // What this connection may use: the terminal except on file and port
  // forward logins; a port forward's tunnel is multiplexed only when set up so.
  if (kind_) info.features.set(protocol::features_for(*kind_, env_.privacy->supported()));
  if (kind_ == SessionKind::kPortForward) info.features.mut().port_forward_mux = mux_ != nullptr;
  {
    bool camera = false;
    if (auto server = args_.server.lock()) camera = !server->cached_sources(true).empty();
    const bool file_clipboard =
        login_request_ && protocol::has_file_clipboard(login_request_->version, login_request_->my_platform);
    info.platform_additions = protocol::platform_additions_json(file_clipboard, camera);
  }
  if (!resp.has_error()) resp.set_peer_info(std::move(info));
  resp.trusted_device_v2_supported = trusted_devices_supported();
  if (!issued_token_.empty() && !resp.has_error()) resp.trusted_device_v2_token = kmr_common::Bytes(issued_token_.span());
  issued_token_.wipe();
  kmr::Message m;
  m.set_login_response(std::move(resp));
  co_await send(m);
  wipe_bytes(m.mut_login_response().trusted_device_v2_token);
}

bool Connection::trusted_devices_supported() const {
  return login_request_ && login_request_->trusted_device_v2_supported &&
         (trusted_pending_.has_value() || trusted_response_v2_);
}

void Connection::subscribe_display_services() {
  if (display_subscribed_) return;
  auto server = args_.server.lock();
  if (!server) return;
  display_subscribed_ = true;
  server->subscribe_display(*inner_, no_permission_services(perms_, choices_, one_way()), current_display_);
  if (kind_ == SessionKind::kRemoteDesktop && env_.start_cursor_tracking) env_.start_cursor_tracking();
}

}  // namespace marivolte::server::connection
