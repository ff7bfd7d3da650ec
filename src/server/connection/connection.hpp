// Connection: the task that owns one accepted, keyed peer stream on the
// controlled machine, from the greeting to the close.
//
// start() registers the connection, greets the peer (the Hash challenge, then
// a notice for each permission that is off) and runs one loop over the peer's
// frames, the connection manager's messages, the two queues that services
// fill through ConnInner, the admission guard's eviction and the connection's
// deadlines (180 s to log in, 30 s of silence at most, a TestDelay probe and
// the housekeeping once a second). Login requests, second-factor codes and
// switch-sides answers are handled here; other messages of a logged-in peer
// pass the scope check and go to the input thread or are dropped at debug.
// When the loop ends the connection tears down and tells the accept path how
// long to keep the closed stream (with the admission guard it holds).
//
// Settings, passwords, the server's services, the connection-manager link and
// the time source are injected (ConnectionEnv, Args::server, the clock, the
// stream's Timers) so that a test drives the whole exchange over loopback.
// Threading: one task; the connection is owned by it and never shared. Other
// threads reach it only through ConnInner and the manager link's queue.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.hpp"
#include "ipc/data.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "protocol/secret.hpp"
#include "protocol/session_scope.hpp"
#include "server/connection/cm_link.hpp"
#include "server/connection/conn_inner.hpp"
#include "server/connection/login_failures.hpp"
#include "server/connection/login_rules.hpp"
#include "server/connection/permissions.hpp"
#include "server/connection/shared_state.hpp"
#include "server/connection/unauthenticated.hpp"
#include "server/connection/workers.hpp"
#include "server/audit/audit.hpp"
#include "server/audit/chat_bot.hpp"
#include "server/port_forward_mux/port_forward_mux.hpp"

namespace marivolte::server::video_qos {
struct SharedVideoQoS;
}

namespace marivolte::server::connection {

inline constexpr std::chrono::seconds kLoginDeadline{180};
// Closed at the first second tick with 30 s passed since the last frame.
inline constexpr std::chrono::seconds kSilenceLimit{30};
// Send time-outs: screen and camera sessions, and the bulk kinds (files,
// terminal, tunnels) whose frames may wait longer behind a slow peer.
inline constexpr uint64_t kSendTimeoutMs = 12000;
inline constexpr uint64_t kLongSendTimeoutMs = 120000;

// What the connection asks of the background server's services.
class ConnectionServer {
 public:
  virtual ~ConnectionServer() = default;
  // "clipboard", "file-clipboard", "mouse_cursor", "audio".
  virtual void subscribe(std::string_view service, const ConnInner& inner, bool on) = 0;
  virtual void close_connections(const ConnInner& inner) = 0;
  virtual kmr_common::Result<std::vector<kmr::DisplayInfo>> displays() = 0;
  // Adds the display's video service when missing and subscribes to it and
  // to the other services except those named.
  virtual void subscribe_display(const ConnInner& inner, const std::vector<std::string>& no_permission,
                                 int32_t display) = 0;
  virtual void on_video_frame_fetched(int32_t display, int32_t conn_id, SteadyTime queued) = 0;
};

// What a connection reads from the configuration, the password cells and the
// rest of the process. Members left empty take the process's own (those of
// process_connection_env()); a manager link without `cm.connect` is none.
struct ConnectionEnv {
  std::function<std::string(std::string_view)> option;
  std::function<std::string()> my_id;
  std::function<std::string()> salt;                // permanent-password salt of the greeting
  std::function<std::string()> challenge;           // 6 fresh characters
  std::function<bool()> temporary_enabled;
  std::function<std::string()> temporary_password;
  std::function<std::string()> rotate_temporary;    // makes and returns a new one
  std::function<bool()> permanent_enabled;
  // SHA-256(permanent password + salt) of the stored or preset password;
  // nothing when none is set or its storage is unusable.
  std::function<std::optional<protocol::Secret32>()> permanent_hash;
  // Built-in "allow-logon-screen-password" is "Y".
  std::function<bool()> logon_screen_password_allowed;
  // The login window holds the console, or the screen is locked.
  std::function<bool()> at_logon_or_locked;
  std::function<std::string()> hostname;
  std::function<std::string()> username;
  // Two-factor login: whether it is configured, and the check of a code
  // (an error: the check itself failed).
  std::function<bool()> two_factor_enabled;
  std::function<kmr_common::Result<bool>(std::string_view code)> verify_two_factor;
  TemporaryPasswordFailures* temporary_failures = nullptr;
  LoginFailures* failures = nullptr;
  SharedState* shared = nullptr;
  UnauthenticatedConnections* unauthenticated = nullptr;
  video_qos::SharedVideoQoS* qos = nullptr;
  CmLinkEnv cm;
  // Injection of the peer's input; none: input is dropped.
  std::shared_ptr<InputInjector> injector;
  // Locks the local screen (lock-after-session-end).
  std::function<void()> lock_screen;
  // Audit records; members left empty take the process's own.
  audit::AuditEnv audit;
  // The two-factor code notice to the owner's chat bot; none by default.
  audit::NoticeHooks two_factor_notice;
  // Opens a port-forward target; empty: resolve and connect.
  port_forward_mux::Connector port_forward_connector;
};
// The configuration store, the temporary-password cell, the process-wide
// records and the real connection-manager socket.
ConnectionEnv process_connection_env();

class Connection {
 public:
  struct Args {
    boost::asio::ip::address peer_ip;
    int32_t id = 0;
    std::optional<uint64_t> control_permissions;
    bool linger_short = false;
    // The admission guard of the accept path; the login empties it. The accept
    // path keeps its handle through the linger time.
    std::shared_ptr<UnauthenticatedGuard> guard = nullptr;
    std::weak_ptr<ConnectionServer> server = {};
  };

  // Runs the connection to its end; the result is how long the accept path
  // keeps the closed stream (nothing: drop it now).
  static boost::asio::awaitable<std::optional<std::chrono::milliseconds>> start(
      Args args, kmr_common::Stream stream, ConnectionEnv env, kmr_common::Timers& timers = kmr_common::steady_timers(),
      const kmr_common::config::Clock& clock = kmr_common::config::process_clock());

 private:
  struct Events;

  Connection(Args args, kmr_common::Stream stream, ConnectionEnv env, kmr_common::Timers& timers,
             const kmr_common::config::Clock& clock);

  boost::asio::awaitable<std::optional<std::chrono::milliseconds>> run();
  boost::asio::awaitable<bool> open();
  boost::asio::awaitable<void> main_loop();
  boost::asio::awaitable<void> wait_events(uint64_t ms, Events& ev);
  boost::asio::awaitable<bool> on_tick(SteadyTime t);
  boost::asio::awaitable<bool> on_frame(kmr_common::NextFrame frame);
  boost::asio::awaitable<bool> on_cm_data(ipc::Data d);
  boost::asio::awaitable<bool> on_main_queue(QueuedMessage item);
  boost::asio::awaitable<bool> on_video_queue(QueuedMessage item);
  boost::asio::awaitable<void> teardown();
  std::optional<std::chrono::milliseconds> linger();

  // ---- messages of the peer ----
  // False ends the loop (the connection is then closed).
  boost::asio::awaitable<bool> on_message(kmr::Message msg);
  void on_test_delay(const kmr::TestDelay& td);
  boost::asio::awaitable<bool> on_login_request(kmr::LoginRequest req);
  boost::asio::awaitable<bool> on_password();
  boost::asio::awaitable<bool> on_two_factor(const kmr::Auth2FA& a);
  boost::asio::awaitable<bool> on_switch_sides(const kmr::SwitchSidesResponse& r);
  boost::asio::awaitable<bool> approval_path();
  boost::asio::awaitable<bool> check_id_whitelist();
  boost::asio::awaitable<bool> check_failure(FailureClass c, FailureCheck& out);
  boost::asio::awaitable<bool> logon();
  boost::asio::awaitable<void> send_logon_response();
  bool validate_password(bool logon_screen);
  bool validate_one_password(std::string_view password) const;
  bool validate_password_hash(const protocol::Secret32& h) const;
  bool is_recent_session(bool two_factor);
  void remember_login_request(kmr::LoginRequest req);
  // Wipes the kept request's password, OS credentials and device token.
  void drop_login_request();
  void record_temporary_result(bool success);
  SessionKey session_key() const;
  void raise_alarm(int type, std::string_view detail) const;
  void on_switch_permission(const ipc::data::SwitchPermission& p);
  void apply_option(const kmr::OptionMessage& o);
  void subscribe_display_services();

  // ---- port forward (connection_port_forward.cpp) ----
  // Opens the direct target or creates the multiplexed tunnel; false when
  // the target cannot be reached (the peer has been told).
  boost::asio::awaitable<bool> logon_port_forward();
  void handle_port_forward_channel(kmr::PortForwardChannel frame);
  // The byte relay between the peer and the direct target, until either ends.
  boost::asio::awaitable<void> run_port_forward_relay();
  // The connection records of the open, a completed login and the close.
  // Plain functions: GCC 12 destroys initializer lists twice in coroutines.
  void post_open_audit();
  void post_login_audit();
  void post_close_audit();

  // ---- sending ----
  boost::asio::awaitable<void> send(const kmr::Message& msg);
  boost::asio::awaitable<void> send_login_error(std::string_view text);
  boost::asio::awaitable<void> send_permission_info(kmr::PermissionInfo::Permission permission, bool enabled);
  boost::asio::awaitable<void> send_close_reason(std::string_view reason);
  void send_to_cm(ipc::Data d);
  void send_login_to_cm(std::string peer_id, std::string name, bool authorized);
  void start_pending_cm_link();
  void on_close(std::string_view reason, bool lock);
  boost::asio::awaitable<void> pause(std::chrono::milliseconds d);
  SteadyTime now() const { return clock_->steady_now(); }
  uint64_t wall_ms() const;  // milliseconds since the epoch, 0 before it
  bool peer_at_least(std::string_view v) const;

  Args args_;
  kmr_common::Stream stream_;
  ConnectionEnv env_;
  kmr_common::Timers* timers_;
  const kmr_common::config::Clock* clock_;
  kmr::Hash hash_;
  PermissionFlags perms_;
  PeerChoices choices_;
  std::shared_ptr<MessageChannel> main_q_, video_q_;
  std::optional<ConnInner> inner_;
  std::shared_ptr<DataQueue> to_cm_, from_cm_, privacy_;
  // What the loop races (see hand_off.hpp), and which of them have ended.
  std::shared_ptr<MessageChannel> main_ho_, video_ho_;
  std::shared_ptr<DataQueue> cm_ho_, privacy_ho_;
  bool main_ended_ = false, video_ended_ = false, cm_ended_ = false, privacy_ended_ = false;
  bool cm_link_pending_ = true;
  bool cm_link_running_ = false;
  std::shared_ptr<boost::asio::cancellation_signal> cm_link_cancel_;
  std::shared_ptr<DataQueue> cm_link_done_;
  std::unique_ptr<InputThread> input_;
  std::optional<AuthorizedConnectionGuard> authorized_guard_;

  bool authorized_ = false;
  bool approved_ = false;
  SteadyTime start_time_{};
  SteadyTime last_recv_time_{};
  std::optional<SteadyTime> last_test_delay_;
  uint32_t last_delay_ms_ = 0;
  std::optional<std::pair<SteadyTime, int>> auto_disconnect_;
  std::optional<kmr::LoginRequest> login_request_;
  std::optional<protocol::Secret32> scope_;
  std::optional<protocol::SessionKind> kind_;
  std::optional<protocol::ScopeGuard> scope_guard_;
  bool two_factor_required_ = false;
  bool two_factor_pending_ = false;
  bool from_switch_ = false;
  int primary_method_ = 0;
  int two_factor_method_ = 0;
  bool chat_unanswered_ = false;
  bool file_transferred_ = false;
  bool display_subscribed_ = false;
  std::vector<kmr::DisplayInfo> displays_;
  int32_t current_display_ = 0;
  std::unique_ptr<audit::ConnectionAudit> audit_;
  std::shared_ptr<port_forward_mux::PortForwardMux> mux_;
  std::shared_ptr<boost::asio::ip::tcp::socket> port_forward_socket_;
  std::string port_forward_target_;
  bool closed_ = false;
  bool closed_by_request_ = false;
  bool close_reason_sent_ = false;
};

// The session kind as the audit records name it.
audit::SessionKind audit_kind(std::optional<protocol::SessionKind> k);

}  // namespace marivolte::server::connection
