#include "server/connection/connection.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "common/server_addr.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/temporary_password.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/bytes_codec.hpp"
#include "protocol/login_password.hpp"
#include "protocol/secret.hpp"
#include "protocol/misc_rules.hpp"
#include "protocol/peer_rules.hpp"
#include "protocol/session_scope.hpp"
#include "protocol/version.hpp"
#include "server/connection/access_lists.hpp"

namespace marivolte::server::connection {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kmr::PermissionInfo;
namespace cfg = kmr_common::config;

const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};

constexpr uint64_t kSendTimeoutMs = 12000;
constexpr uint64_t kLongSendTimeoutMs = 120000;

uint64_t ms_until(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return static_cast<uint64_t>(std::chrono::ceil<std::chrono::milliseconds>(to - from).count());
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
  e.hostname = [] { return std::string(); };
  e.username = [] { return std::string(); };
  e.temporary_failures = &TemporaryPasswordFailures::global();
  e.failures = &LoginFailures::global();
  return e;
}

Connection::Connection(Args args, kmr_common::Stream stream, ConnectionEnv env, kmr_common::Timers& timers,
                       const cfg::Clock& clock)
    : args_(std::move(args)), stream_(std::move(stream)), env_(std::move(env)), timers_(&timers), clock_(&clock) {
  args_.peer_ip = normalized_peer_ip(args_.peer_ip);
}

asio::awaitable<std::optional<std::chrono::milliseconds>> Connection::start(Args args, kmr_common::Stream stream,
                                                                           ConnectionEnv env,
                                                                           kmr_common::Timers& timers,
                                                                           const cfg::Clock& clock) {
  Connection c(std::move(args), std::move(stream), std::move(env), timers, clock);
  co_return co_await c.run();
}

asio::awaitable<std::optional<std::chrono::milliseconds>> Connection::run() {
  hash_.salt = env_.salt();
  hash_.challenge = env_.challenge();
  const std::string access_mode = env_.option("access-mode");
  auto perm = [&](std::string_view key) {
    return permission(key, args_.control_permissions, access_mode, env_.option(key));
  };
  perms_.keyboard = perm("enable-keyboard");
  perms_.clipboard = perm("enable-clipboard");
  perms_.audio = perm("enable-audio");
  perms_.file = perm("enable-file-transfer");
  perms_.restart = perm("enable-remote-restart");
  perms_.recording = perm("enable-record-session");
  perms_.block_input = perm("enable-block-input");
  perms_.privacy_mode = perm("enable-privacy-mode");

  if (!co_await open()) co_return std::nullopt;

  start_time_ = last_recv_time_ = now();
  stream_.set_send_timeout(kSendTimeoutMs);
  co_await main_loop();

  on_close("End", true);
  KMR_LOG_INFO(logger, "#{} connection loop exited", args_.id);
  if (!close_reason_sent_) co_return std::nullopt;
  if (args_.linger_short || stream_.webrtc() != nullptr) co_return std::chrono::milliseconds(1000);
  co_return std::nullopt;
}

asio::awaitable<bool> Connection::open() {
  const std::string ip = args_.peer_ip.to_string();
  KMR_LOG_DEBUG(logger, "#{} Connection opened from {}.", args_.id, ip);
  if (!ip_whitelisted(parse_whitelist(env_.option("whitelist")), args_.peer_ip)) {
    co_await send_login_error(protocol::login_error::kIpBlocked);
    co_await pause(1000ms);
    co_return false;
  }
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

asio::awaitable<void> Connection::main_loop() {
  auto next_tick = start_time_ + 1s;
  while (!closed_) {
    const auto t = now();
    if (!authorized_ && t >= start_time_ + kLoginDeadline) {
      on_close("Timeout", true);
      co_return;
    }
    if (t >= next_tick) {
      next_tick = t + 1s;
      if (t - last_recv_time_ >= kSilenceLimit) {
        on_close("Timeout", true);
        co_return;
      }
    }
    auto wake = next_tick;
    if (!authorized_) wake = std::min(wake, start_time_ + kLoginDeadline);
    auto frame = co_await kmr_common::within(*timers_, ms_until(t, wake), stream_.next());
    if (!frame.ok()) {
      if (frame.error() == kmr_common::kDeadlineElapsed) continue;
      on_close(frame.error(), true);
      co_return;
    }
    if (!*frame) {
      on_close("Reset by the peer", true);
      co_return;
    }
    last_recv_time_ = now();
    auto msg = kmr::Message::parse_from_bytes(**frame);
    if (!msg.ok()) continue;
    if (!co_await on_message(std::move(msg).value())) co_return;
  }
}

asio::awaitable<bool> Connection::on_message(kmr::Message msg) {
  if (msg.union_case() == kmr::Message::UnionCase::kLoginRequest) {
    if (authorized_) co_return true;
    co_return co_await on_login_request(std::move(msg.mut_login_request()));
  }
  KMR_LOG_DEBUG(logger, "#{} message {} not handled here", args_.id, static_cast<int>(msg.union_case()));
  co_return true;
}

asio::awaitable<bool> Connection::on_login_request(kmr::LoginRequest req) {
  auto fp = login_scope_fingerprint(req);
  if (!scope_) {
    scope_ = fp;
  } else if (!(*scope_ == fp)) {
    KMR_LOG_WARN(logger, "Rejected login scope change: conn_id={}, initial={}, requested={}", args_.id,
                 protocol::session_kind_name(protocol::session_kind_of(*login_request_)),
                 protocol::session_kind_name(protocol::session_kind_of(req)));
    co_await send_login_error(protocol::login_error::kNotAllowed);
    on_close(protocol::login_error::kNotAllowed, true);
    co_return false;
  }
  login_request_ = std::move(req);
  const kmr::LoginRequest& r = *login_request_;

  const auto kind = protocol::session_kind_of(r);
  std::string_view key;
  switch (kind) {
    case protocol::SessionKind::kFileTransfer: key = "enable-file-transfer"; break;
    case protocol::SessionKind::kPortForward: key = "enable-tunnel"; break;
    case protocol::SessionKind::kCameraView: key = "enable-camera"; break;
    case protocol::SessionKind::kTerminal: key = "enable-terminal"; break;
    case protocol::SessionKind::kRemoteDesktop: break;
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
  stream_.set_send_timeout(kind == protocol::SessionKind::kRemoteDesktop || kind == protocol::SessionKind::kCameraView
                               ? kSendTimeoutMs
                               : kLongSendTimeoutMs);

  if (!common::is_ip_or_domain_with_port(r.username) && r.username != env_.my_id()) {
    co_await send_login_error(protocol::login_error::kOffline);
    on_close(protocol::login_error::kOffline, true);
    co_return false;
  }

  if (env_.option("approve-mode") == "click") {
    if (protocol::version_at_least(r.version, "1.2.0")) {
      co_await send_login_error(protocol::login_error::kNoPasswordAccess);
    }
    co_return true;
  }
  if (r.password.size() == 0) co_return true;
  co_return co_await on_password();
}

asio::awaitable<bool> Connection::on_password() {
  const FailureKeys keys = failure_keys(args_.peer_ip);
  const FailureCheck check = env_.failures->check(FailureClass::kPassword, keys, true);
  if (!check.allowed()) {
    co_await send_login_error(check.text());
    co_return true;
  }
  const bool right = validate_password();
  env_.failures->report(FailureClass::kPassword, keys, check, right);
  if (!right) {
    if (env_.temporary_enabled()) {
      const int32_t rotated =
          env_.temporary_failures->record(env_.temporary_password(), false, env_.rotate_temporary);
      if (rotated > 0) {
        KMR_LOG_WARN(logger,
                     "Temporary password rotated after too many consecutive wrong attempts: failures={}, ip={}",
                     rotated, args_.peer_ip.to_string());
      }
    }
    co_await send_login_error(protocol::login_error::kWrongPassword);
    co_return true;
  }
  co_return co_await logon();
}

bool Connection::validate_password() const {
  if (!env_.temporary_enabled()) return false;
  protocol::SecretText temporary(env_.temporary_password());
  if (temporary.empty()) return false;
  const protocol::Secret32 expected = protocol::password_answer(temporary.view(), hash_.salt, hash_.challenge);
  if (!protocol::password_answer_matches(login_request_->password.span(), expected)) return false;
  env_.temporary_failures->record(temporary.view(), true, env_.rotate_temporary);
  return true;
}

asio::awaitable<bool> Connection::logon() {
  authorized_ = true;
  stream_.set_packet_limit(kmr_common::kMaxFrameLength);
  kmr::PeerInfo info;
  info.username = env_.username();
  info.hostname = env_.hostname();
  info.platform = std::string(protocol::kPlatformMac);
  info.version = std::string(protocol::kProgramVersion);
  kmr::LoginResponse resp;
  resp.set_peer_info(std::move(info));
  kmr::Message m;
  m.set_login_response(std::move(resp));
  co_await send(m);
  co_return true;
}

asio::awaitable<void> Connection::send(const kmr::Message& msg) {
  auto sent = co_await stream_.send(msg);
  if (!sent.ok()) KMR_LOG_DEBUG(logger, "#{} send failed: {}", args_.id, sent.error());
}

asio::awaitable<void> Connection::send_login_error(std::string_view text) {
  kmr::LoginResponse resp;
  resp.set_error(std::string(text));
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
  if (sent.ok()) close_reason_sent_ = true;
}

void Connection::on_close(std::string_view reason, bool lock) {
  if (closed_) return;
  closed_ = true;
  KMR_LOG_INFO(logger, "#{} Connection closed: {}", args_.id, reason);
  if (lock) KMR_LOG_DEBUG(logger, "#{} screen lock after session end is not available", args_.id);
}

asio::awaitable<void> Connection::pause(std::chrono::milliseconds d) {
  co_await timers_->wait(static_cast<uint64_t>(d.count()));
}

}  // namespace marivolte::server::connection
