#include "server/connection/shared_state.hpp"

#include <algorithm>

#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/version.hpp"

namespace marivolte::server::connection {
namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::server::connection::raii"};

}  // namespace

SharedState& SharedState::global() {
  static SharedState s;
  return s;
}

void SharedState::add_alive_connection(int32_t id) {
  std::lock_guard lock(alive_mu_);
  alive_.push_back(id);
}

void SharedState::remove_alive_connection(int32_t id) {
  std::lock_guard lock(alive_mu_);
  std::erase(alive_, id);
}

std::vector<int32_t> SharedState::alive_connection_ids() const {
  std::lock_guard lock(alive_mu_);
  return alive_;
}

std::optional<uint64_t> SharedState::register_control_permissions(int32_t id, std::optional<uint64_t> permissions) {
  if (!permissions) return std::nullopt;
  std::lock_guard lock(perms_mu_);
  perms_.emplace_back(id, *permissions);
  return permissions;
}

void SharedState::unregister_control_permissions(int32_t id) {
  std::lock_guard lock(perms_mu_);
  std::erase_if(perms_, [&](const auto& p) { return p.first == id; });
}

ControlPermissionState SharedState::control_permission_state(int index, bool prefer_disabled) const {
  const int k = ((index % 32) + 32) % 32;
  bool enabled = false, disabled = false;
  {
    std::lock_guard lock(perms_mu_);
    for (const auto& [id, bits] : perms_) {
      const auto v = (bits >> (2 * k)) & 3u;
      enabled |= v == 2;
      disabled |= v == 1;
    }
  }
  using S = ControlPermissionState;
  if (prefer_disabled) return disabled ? S::kDisabled : enabled ? S::kEnabled : S::kNotSet;
  return enabled ? S::kEnabled : disabled ? S::kDisabled : S::kNotSet;
}

AuthorizedConnectionGuard SharedState::authorize(int32_t id, AuthorizedConnType kind, SessionKey key,
                                                  ControlSender close, std::string_view peer_version,
                                                  std::string_view peer_platform, ControlSender privacy_lost) {
  const bool windows_peer = kind == AuthorizedConnType::kRemote &&
                            protocol::version_number(peer_version) >= protocol::version_number("1.3.9") &&
                            peer_platform == "Windows";
  {
    std::lock_guard lock(auth_mu_);
    authorized_.push_back(
        AuthorizedConnection{std::move(key), std::move(close), std::move(privacy_lost), id, windows_peer, kind});
  }
  check_wake_lock();
  if (kind == AuthorizedConnType::kRemote || kind == AuthorizedConnType::kViewCamera) {
    std::function<void(int32_t)> hook;
    {
      std::lock_guard lock(hooks_mu_);
      hook = viewer_open_;
    }
    if (hook) hook(id);
  }
  return AuthorizedConnectionGuard(this, id, kind);
}

void SharedState::unauthorize(int32_t id) {
  {
    std::lock_guard lock(auth_mu_);
    std::erase_if(authorized_, [&](const AuthorizedConnection& c) { return c.id == id; });
  }
  check_wake_lock();
}

AuthorizedConnectionGuard::~AuthorizedConnectionGuard() {
  if (state_) state_->unauthorize(id_);
}

bool SharedState::has_newer_remote_session(int32_t id, const SessionKey& key) const {
  std::lock_guard lock(auth_mu_);
  return std::any_of(authorized_.begin(), authorized_.end(), [&](const AuthorizedConnection& c) {
    return c.kind == AuthorizedConnType::kRemote && c.id > id && c.key == key;
  });
}

void SharedState::tell_privacy_lost(int32_t id) const {
  ControlSender tell;
  {
    std::lock_guard lock(auth_mu_);
    for (const auto& c : authorized_) {
      if (c.id == id) tell = c.privacy_lost;
    }
  }
  if (tell) tell();
}

std::vector<AuthorizedConnection> SharedState::authorized_connections() const {
  std::lock_guard lock(auth_mu_);
  return authorized_;
}

size_t SharedState::remote_connection_count() const {
  std::lock_guard lock(auth_mu_);
  return static_cast<size_t>(std::count_if(authorized_.begin(), authorized_.end(), [](const auto& c) {
    return c.kind == AuthorizedConnType::kRemote;
  }));
}

void SharedState::set_wake_lock_sink(std::function<void(size_t, size_t)> sink,
                                     std::function<std::optional<bool>()> applied) {
  std::lock_guard lock(hooks_mu_);
  wake_sink_ = std::move(sink);
  wake_applied_ = std::move(applied);
}

void SharedState::check_keep_awake_option() {
  std::function<std::optional<bool>()> applied;
  {
    std::lock_guard lock(hooks_mu_);
    applied = wake_applied_;
  }
  const auto last = applied ? applied() : std::nullopt;
  if (!last || *last != kmr_common::config::Config::get_bool_option("keep-awake-during-incoming-sessions"))
    check_wake_lock();
}

void SharedState::set_viewer_open_hook(std::function<void(int32_t)> hook) {
  std::lock_guard lock(hooks_mu_);
  viewer_open_ = std::move(hook);
}

void SharedState::check_wake_lock() {
  size_t n = 0, remote = 0;
  {
    std::lock_guard lock(auth_mu_);
    n = authorized_.size();
  }
  remote = remote_connection_count();
  std::function<void(size_t, size_t)> sink;
  {
    std::lock_guard lock(hooks_mu_);
    sink = wake_sink_;
  }
  if (sink) {
    sink(n, remote);
  } else {
    KMR_LOG_DEBUG(logger, "no keep-awake thread, {}:{}", __FILE__, __LINE__);
  }
}

void SharedState::remember_session_password(const SessionKey& key, std::string_view password) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(key);
  if (it != sessions_.end()) {
    it->second.password = protocol::SecretText(std::string(password));
    it->second.two_factor_passed = false;
    return;
  }
  SessionRecord r;
  r.password = protocol::SecretText(std::string(password));
  r.last_receive = std::make_shared<LastReceive>(clock_->steady_now());
  sessions_.emplace(key, std::move(r));
}

void SharedState::mark_session_two_factor(const SessionKey& key) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(key);
  if (it != sessions_.end()) {
    it->second.two_factor_passed = true;
    return;
  }
  SessionRecord r;
  r.last_receive = std::make_shared<LastReceive>(clock_->steady_now());
  r.two_factor_passed = true;
  sessions_.emplace(key, std::move(r));
}

std::optional<SharedState::RecentSession> SharedState::recent_session(const SessionKey& key) {
  const auto now = clock_->steady_now();
  std::lock_guard lock(sessions_mu_);
  std::erase_if(sessions_, [&](const auto& kv) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - kv.second.last_receive->get()) >=
           kRecentSessionLifetime;
  });
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  return RecentSession{it->second.password, it->second.two_factor_passed};
}

std::shared_ptr<LastReceive> SharedState::session_last_receive(const SessionKey& key) const {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second.last_receive;
}

bool SharedState::has_session(const SessionKey& key) const {
  std::lock_guard lock(sessions_mu_);
  return sessions_.count(key) != 0;
}

bool SharedState::check_remove_session(int32_t id, const SessionKey& key) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return false;
  bool is_remote = false, no_other = true;
  {
    std::lock_guard alock(auth_mu_);
    for (const auto& c : authorized_) {
      if (c.id == id && c.kind == AuthorizedConnType::kRemote) is_remote = true;
      if (c.id != id && c.kind == AuthorizedConnType::kRemote && c.key == key) no_other = false;
    }
  }
  if (is_remote || no_other) {
    sessions_.erase(it);
    KMR_LOG_INFO(logger, "remove session");
    return true;
  }
  KMR_LOG_INFO(logger, "skip remove session");
  return false;
}

void SharedState::insert_switch_sides_uuid(std::string peer_id, protocol::SwitchUuid uuid) {
  std::lock_guard lock(outgoing_mu_);
  outgoing_.remember(std::move(peer_id), uuid, clock_->steady_now());
}

bool SharedState::accept_switch_sides(std::string_view peer_id, const kmr_common::Bytes& uuid) {
  std::lock_guard lock(outgoing_mu_);
  return outgoing_.accept(peer_id, uuid, clock_->steady_now());
}

bool SharedState::record_incoming_switch_sides(std::string peer_id, protocol::SwitchUuid uuid) {
  std::lock_guard lock(incoming_mu_);
  return incoming_.record(std::move(peer_id), uuid, clock_->steady_now());
}

bool SharedState::check_incoming_switch_sides(std::string_view peer_id, const kmr_common::Bytes& uuid) {
  std::lock_guard lock(incoming_mu_);
  return incoming_.check(peer_id, uuid, clock_->steady_now());
}

bool SharedState::consume_incoming_switch_sides(std::string_view peer_id, const kmr_common::Bytes& uuid) {
  std::lock_guard lock(incoming_mu_);
  return incoming_.consume(peer_id, uuid, clock_->steady_now());
}

}  // namespace marivolte::server::connection
