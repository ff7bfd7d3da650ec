// The state that all connections of the background server share, each
// registry behind its own mutex: the alive connections, the control
// permissions the rendezvous server gave, the authorised connections (with
// their guard), the controlling sessions seen (for the recent-session login),
// the switch-sides tables and the keep-awake accounting.
//
// Lifecycle: created on first use, live for the process. A connection
// registers at start and removes itself at teardown; the authorised guard is
// held by the connection from the logon step until it ends.
//
// Threading: any thread; a lock is held for one short pass and never across
// an await. Nesting order: sessions, then authorised connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kmr_common/config/clock.hpp"
#include "protocol/misc_rules.hpp"
#include "protocol/secret.hpp"

namespace marivolte::server::connection {

enum class AuthorizedConnType : uint8_t {
  kRemote = 0,
  kFileTransfer = 1,
  kPortForward = 2,
  kViewCamera = 3,
  kTerminal = 4,
  kUnknown = 5,
};

struct SessionKey {
  std::string peer_id;
  std::string name;
  uint64_t session_id = 0;
  friend bool operator==(const SessionKey&, const SessionKey&) = default;
  friend auto operator<=>(const SessionKey& a, const SessionKey& b) {
    return std::tie(a.peer_id, a.name, a.session_id) <=> std::tie(b.peer_id, b.name, b.session_id);
  }
};

// The last time the session's connection received a frame; shared between
// the record and that connection.
class LastReceive {
 public:
  explicit LastReceive(std::chrono::steady_clock::time_point t) : t_(t) {}
  void set(std::chrono::steady_clock::time_point t) {
    std::lock_guard lock(mu_);
    t_ = t;
  }
  std::chrono::steady_clock::time_point get() const {
    std::lock_guard lock(mu_);
    return t_;
  }

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point t_;
};

struct SessionRecord {
  protocol::SecretText password;  // wiped when replaced or dropped
  std::shared_ptr<LastReceive> last_receive;
  bool two_factor_passed = false;
};

// Control sender: how other parts tell an authorised connection to close.
using ControlSender = std::function<void()>;

struct AuthorizedConnection {
  SessionKey key;
  ControlSender close;
  // Tells the connection its privacy mode went off by itself; may be empty.
  ControlSender privacy_lost;
  int32_t id = 0;
  bool windows_peer = false;
  AuthorizedConnType kind = AuthorizedConnType::kRemote;
};

enum class ControlPermissionState { kNotSet, kDisabled, kEnabled };

class SharedState;

// Appends the authorised entry on creation and removes it when dropped;
// each change feeds the keep-awake accounting.
class AuthorizedConnectionGuard {
 public:
  AuthorizedConnectionGuard(AuthorizedConnectionGuard&& o) noexcept : state_(o.state_), id_(o.id_), kind_(o.kind_) {
    o.state_ = nullptr;
  }
  AuthorizedConnectionGuard& operator=(AuthorizedConnectionGuard&&) = delete;
  AuthorizedConnectionGuard(const AuthorizedConnectionGuard&) = delete;
  ~AuthorizedConnectionGuard();
  int32_t id() const { return id_; }
  AuthorizedConnType kind() const { return kind_; }

 private:
  friend class SharedState;
  AuthorizedConnectionGuard(SharedState* s, int32_t id, AuthorizedConnType k) : state_(s), id_(id), kind_(k) {}
  SharedState* state_;
  int32_t id_;
  AuthorizedConnType kind_;
};

class SharedState {
 public:
  static constexpr std::chrono::seconds kRecentSessionLifetime{30};

  static SharedState& global();
  explicit SharedState(const kmr_common::config::Clock& clock = kmr_common::config::process_clock())
      : clock_(&clock) {}

  const kmr_common::config::Clock& clock() const { return *clock_; }

  // ---- alive connections ----
  void add_alive_connection(int32_t id);
  void remove_alive_connection(int32_t id);
  std::vector<int32_t> alive_connection_ids() const;

  // ---- control permissions given by the rendezvous server ----
  std::optional<uint64_t> register_control_permissions(int32_t id, std::optional<uint64_t> permissions);
  void unregister_control_permissions(int32_t id);
  ControlPermissionState control_permission_state(int index, bool prefer_disabled) const;

  // ---- authorised connections ----
  // `peer_version`/`peer_platform` decide the windows-peer flag.
  AuthorizedConnectionGuard authorize(int32_t id, AuthorizedConnType kind, SessionKey key, ControlSender close,
                                      std::string_view peer_version, std::string_view peer_platform,
                                      ControlSender privacy_lost = nullptr);
  // The privacy mode `id` held ended without a request: its peer is told.
  void tell_privacy_lost(int32_t id) const;
  bool has_newer_remote_session(int32_t id, const SessionKey& key) const;
  std::vector<AuthorizedConnection> authorized_connections() const;
  // How many authorised connections are remote-desktop sessions.
  size_t remote_connection_count() const;
  // Called with (authorised count, remote count) on every change of the list;
  // `applied` tells the keep-awake option the sink's thread last applied.
  void set_wake_lock_sink(std::function<void(size_t, size_t)> sink,
                          std::function<std::optional<bool>()> applied = nullptr);
  void check_wake_lock();
  // Every second: a new pair only when the option differs from what was applied.
  void check_keep_awake_option();
  // Called once per newly authorised viewer (remote or camera): the QoS record.
  void set_viewer_open_hook(std::function<void(int32_t)> hook);

  // ---- sessions seen (recent-session login) ----
  // Stores the password the session logged in with.
  void remember_session_password(const SessionKey& key, std::string_view password);
  void mark_session_two_factor(const SessionKey& key);
  // Purges records idle for 30 s, then the record's (password, two-factor) view.
  struct RecentSession {
    protocol::SecretText password;
    bool two_factor_passed = false;
  };
  std::optional<RecentSession> recent_session(const SessionKey& key);
  std::shared_ptr<LastReceive> session_last_receive(const SessionKey& key) const;
  // Removes the session unless another remote connection of it is authorised.
  // Returns whether it was removed.
  bool check_remove_session(int32_t id, const SessionKey& key);
  bool has_session(const SessionKey& key) const;

  // ---- switching sides ----
  void insert_switch_sides_uuid(std::string peer_id, protocol::SwitchUuid uuid);
  bool accept_switch_sides(std::string_view peer_id, const kmr_common::Bytes& uuid);
  bool record_incoming_switch_sides(std::string peer_id, protocol::SwitchUuid uuid);
  bool check_incoming_switch_sides(std::string_view peer_id, const kmr_common::Bytes& uuid);
  bool consume_incoming_switch_sides(std::string_view peer_id, const kmr_common::Bytes& uuid);

 private:
  friend class AuthorizedConnectionGuard;
  void unauthorize(int32_t id);

  const kmr_common::config::Clock* clock_;

  mutable std::mutex alive_mu_;
  std::vector<int32_t> alive_;

  mutable std::mutex perms_mu_;
  std::vector<std::pair<int32_t, uint64_t>> perms_;

  mutable std::mutex auth_mu_;
  std::vector<AuthorizedConnection> authorized_;

  mutable std::mutex hooks_mu_;
  std::function<void(size_t, size_t)> wake_sink_;
  std::function<std::optional<bool>()> wake_applied_;
  std::function<void(int32_t)> viewer_open_;

  mutable std::mutex sessions_mu_;
  std::map<SessionKey, SessionRecord> sessions_;

  std::mutex outgoing_mu_;
  protocol::SwitchSidesTable outgoing_;
  std::mutex incoming_mu_;
  protocol::IncomingSwitchSides incoming_;
};

}  // namespace marivolte::server::connection
