// Connection: the task that owns one accepted, keyed peer stream on the
// controlled machine, from the greeting to the close.
//
// start() registers the connection, greets the peer (the Hash challenge, then
// a notice for each permission that is off) and runs one loop over the peer's
// frames, the connection manager's messages, the two queues that services
// fill through ConnInner, the web console's close requests, the admission
// guard's eviction and the connection's
// deadlines (180 s to log in, 30 s of silence at most, a TestDelay probe and
// the housekeeping once a second). Login requests, second-factor codes and
// switch-sides answers are handled here; other messages of a logged-in peer
// pass the scope check and go to their row files (connection_files.cpp,
// connection_input.cpp, connection_misc.cpp, connection_clipboard.cpp;
// displays and screenshots in connection_display.cpp, voice call and privacy
// mode in connection_av.cpp) or are dropped at debug. File listings, the
// logon-screen check and the trusted-device check and enrolment run on the
// connection's blocking pool; from a remote-desktop login on, a bridge
// thread carries its local file-clipboard events into its main queue.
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
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fs/blocking_pool.hpp"
#include "base/fs/transfer_job.hpp"
#include "ipc/data.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "protocol/misc_rules.hpp"
#include "protocol/peer_rules.hpp"
#include "protocol/session_scope.hpp"
#include "server/connection/connection_env.hpp"
#include "server/connection/file_remove_log.hpp"
#include "server/connection/permissions.hpp"
#include "vorix/keys/key_table.hpp"
#include "trusted_devices/host.hpp"

namespace marivolte::server::connection {

struct TerminalLink;

using DisconnectHandOff =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, kmrs_http::DisconnectList)>;

inline constexpr std::chrono::seconds kLoginDeadline{180};
// Closed at the first second tick with 30 s passed since the last frame.
inline constexpr std::chrono::seconds kSilenceLimit{30};
// Send time-outs: screen and camera sessions, and the bulk kinds (files,
// terminal, tunnels) whose frames may wait longer behind a slow peer.
inline constexpr uint64_t kSendTimeoutMs = 12000;
inline constexpr uint64_t kLongSendTimeoutMs = 120000;

// Peers from 1.3.8 on speak the file clipboard.
bool supports_file_clipboard(std::string_view peer_version);

// A peer id that may start a switched-sides session: a device id (6 to 16
// letters, digits, '_' or '-', the first a letter or digit).
bool switch_sides_peer_id_ok(std::string_view id);


// A peer's pointer on a high-density display, from pixels to the display's
// points; wheel and other non-positional events keep their coordinates.
void scale_pointer_position(const std::vector<kmr::DisplayInfo>& displays, kmr::MouseEvent& event, size_t index);
// The first display holding the point, in list order.
std::optional<size_t> display_at(const std::vector<kmr::DisplayInfo>& displays, int32_t x, int32_t y);
// The peer's answer to a privacy-mode turn-off (none: no implementation active).
kmr::Message privacy_off_result_message(const std::optional<kmr_common::Status>& result, std::string_view impl_key);
// The back-notification of a privacy-mode state reported over IPC.
kmr::Message privacy_state_message(const ipc::data::PrivacyModeState& s);

class Connection {
 public:
  struct Args {
    boost::asio::ip::address peer_ip;
    int32_t id = 0;
    std::optional<uint64_t> control_permissions;
    bool linger_short = false;
    // The admission guard of the accept path: the entry counts until the
    // login empties it, and its eviction closes the connection. Handed back
    // at the end (Ended) for the linger time.
    std::shared_ptr<UnauthenticatedGuard> guard = nullptr;
    std::weak_ptr<ConnectionServer> server = {};
  };

  // How the connection ended: how long the accept path keeps the closed
  // stream (nothing: drop it now), with the stream for that time and the
  // admission guard (empty once the peer logged in).
  struct Ended {
    std::optional<std::chrono::milliseconds> linger;
    std::optional<kmr_common::Stream> stream;
    std::shared_ptr<UnauthenticatedGuard> guard;
  };
  // Runs the connection to its end.
  static boost::asio::awaitable<Ended> start(
      Args args, kmr_common::Stream stream, ConnectionEnv env, kmr_common::Timers& timers = kmr_common::steady_timers(),
      const kmr_common::config::Clock& clock = kmr_common::config::process_clock());

 private:
  struct Events;

  Connection(Args args, kmr_common::Stream stream, ConnectionEnv env, kmr_common::Timers& timers,
             const kmr_common::config::Clock& clock);

 public:
  // Joins the clipboard-file bridge also when the task is dropped mid-way.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

 private:
  boost::asio::awaitable<Ended> run();
  boost::asio::awaitable<bool> open();
  boost::asio::awaitable<void> main_loop();
  boost::asio::awaitable<void> wait_events(std::chrono::nanoseconds wait, Events& ev);
  boost::asio::awaitable<bool> on_tick(SteadyTime t);
  boost::asio::awaitable<bool> on_frame(kmr_common::NextFrame frame);
  boost::asio::awaitable<bool> on_cm_data(ipc::Data d);
  boost::asio::awaitable<bool> on_main_queue(QueuedMessage item);
  boost::asio::awaitable<bool> on_video_queue(QueuedMessage item);
  // Each item of a batch in order, until one ends the connection.
  boost::asio::awaitable<bool> on_queued_batch(QueuedBatch batch, bool video);
  boost::asio::awaitable<void> teardown();
  std::optional<std::chrono::milliseconds> linger();

  // ---- messages of the peer ----
  // False ends the loop (the connection is then closed).
  boost::asio::awaitable<bool> on_message(kmr::Message msg);
  // A peer's `clipboard` or `multi_clipboards`; false for other messages.
  void on_test_delay(const kmr::TestDelay& td);
  boost::asio::awaitable<bool> on_login_request(kmr::LoginRequest req);
  boost::asio::awaitable<bool> on_two_factor(const kmr::Auth2FA& a);
  boost::asio::awaitable<bool> on_switch_sides(const kmr::SwitchSidesResponse& r);
  boost::asio::awaitable<bool> approval_path();
  // After a right password: a presented device token may stand in for the
  // second factor. False ends the connection (the peer has been told).
  boost::asio::awaitable<bool> trusted_device_step();
  // Before access: re-checks the trusted-device result, then issues a new
  // token to a device whose accepted code asked to be trusted. False ends
  // the connection (the peer has been told).
  boost::asio::awaitable<bool> enroll_trusted_device();
  // Answers say so when the peer handles tokens and the step ran.
  bool trusted_devices_supported() const;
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
  // Who owns the terminal services this connection makes: the logged-in
  // session (the peer's id with the session id it chose at its login, known
  // only to it and this server), digested so that no log or map holds the
  // session id itself. The declared id alone proves nothing: any peer with
  // the password may declare it.
  std::string terminal_owner() const;
  void raise_alarm(int type, std::string_view detail) const;
  void on_switch_permission(const ipc::data::SwitchPermission& p);
  void apply_option(const kmr::OptionMessage& o);
  // Carries out a block-input request of the peer and tells it the outcome.
  void on_block_input(OptionUpdatePlan::BlockInput request);
  void subscribe_display_services();

  // ---- displays, cameras, screenshots (connection_display.cpp) ----
  // None: not a request of this group.
  boost::asio::awaitable<std::optional<bool>> on_display_request(const kmr::Message& msg);
  boost::asio::awaitable<void> on_switch_display(const kmr::SwitchDisplay& sd);
  void on_capture_displays(const kmr::CaptureDisplays& cd);
  bool switch_display_to(int32_t index);
  void refresh_video(std::optional<int32_t> index);
  void change_resolution(std::optional<int32_t> index, int32_t width, int32_t height);
  void subscribe_camera();
  boost::asio::awaitable<void> follow_cursor_display(int32_t x, int32_t y);
  void update_supported_encoding();
  bool camera_view() const { return kind_ == protocol::SessionKind::kCameraView; }

  // ---- voice call, audio, privacy mode (connection_av.cpp) ----
  boost::asio::awaitable<std::optional<bool>> on_av_request(const kmr::Message& msg);
  // True when the manager's message was one of this group.
  boost::asio::awaitable<bool> on_av_cm_data(const ipc::Data& d);
  boost::asio::awaitable<void> handle_voice_call(bool accepted);
  void close_voice_call();
  // The local user took the privacy-mode permission away: the mode this connection holds goes off.
  boost::asio::awaitable<void> on_privacy_permission_off();
  boost::asio::awaitable<void> turn_on_privacy(std::string impl_key);
  boost::asio::awaitable<void> turn_off_privacy(std::string impl_key);
  boost::asio::awaitable<void> send_privacy_state(kmr::BackNotification::PrivacyModeState state,
                                                  std::string_view impl_key, std::string details = std::string());
  // Old peers ask for privacy mode in their option message.
  boost::asio::awaitable<void> run_pending_privacy();
  void end_av();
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
  // A file record: type 1 for files the peer writes here, 0 for files read
  // from here; a print job's path and names read "Remote print".
  void post_file_audit(int type, std::string path, const std::vector<kmr::FileEntry>& files, bool remote_print);
  // ---- terminal sessions (connection_terminal.cpp) ----
  boost::asio::awaitable<bool> on_terminal_action(const kmr::TerminalAction& action);
  void on_terminal_persistent(bool persistent);
  void stop_terminal_service();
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
  // A steady time as the round-trip meter counts it.
  static int64_t steady_ms(SteadyTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  int64_t steady_ms() const { return steady_ms(now()); }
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
  std::shared_ptr<BatchHandOff> main_ho_, video_ho_;
  std::shared_ptr<DataQueue> cm_ho_, privacy_ho_;
  std::shared_ptr<kmrs_http::DisconnectReceiver> disconnects_;
  std::shared_ptr<DisconnectHandOff> disconnect_ho_;
  bool main_ended_ = false, video_ended_ = false, cm_ended_ = false, privacy_ended_ = false;
  bool disconnect_ended_ = false;
  bool cm_link_pending_ = true;
  bool cm_link_running_ = false;
  std::shared_ptr<boost::asio::cancellation_signal> cm_link_cancel_;
  std::shared_ptr<DataQueue> cm_link_done_;
  std::shared_ptr<CmLinkStatus> cm_status_ = std::make_shared<CmLinkStatus>();
  std::unique_ptr<InputThread> input_;
  bool input_block_asked_ = false;  // unblocked for this connection at its end
  bool whiteboard_shown_ = false;   // its pointer is on the whiteboard
  std::optional<AuthorizedConnectionGuard> authorized_guard_;

  bool authorized_ = false;
  bool approved_ = false;
  SteadyTime start_time_{};
  SteadyTime last_recv_time_{};
  protocol::RoundTripMeter round_trip_;  // on the steady clock's milliseconds
  std::optional<std::pair<SteadyTime, int>> auto_disconnect_;
  std::optional<kmr::LoginRequest> login_request_;
  std::optional<protocol::Secret32> scope_;
  std::optional<protocol::SessionKind> kind_;
  std::optional<protocol::ScopeGuard> scope_guard_;
  bool two_factor_required_ = false;
  // Between the trusted-device check and the logon answer.
  std::optional<trusted_devices::PendingTrustedDevice> trusted_pending_;
  bool trusted_response_v2_ = false;  // the logon answer announces support
  bool two_factor_accepted_ = false;  // a code was accepted in this login
  // The token enrolment issued, until the login answer carries it.
  protocol::SecretBytes issued_token_;
  bool two_factor_pending_ = false;
  bool from_switch_ = false;
  int primary_method_ = 0;
  int two_factor_method_ = 0;
  bool chat_unanswered_ = false;
  bool file_transferred_ = false;
  bool display_subscribed_ = false;
  std::vector<kmr::DisplayInfo> displays_;
  int32_t current_display_ = 0;
  bool more_than_one_display_ = false;
  std::optional<kmr::SupportedEncoding> last_supported_encoding_;
  protocol::VoiceCallCallee voice_call_;
  bool voice_call_active_ = false;
  std::unique_ptr<VoiceCallAudio::Playback> voice_playback_;
  std::optional<bool> pending_old_privacy_;
  std::unique_ptr<audit::ConnectionAudit> audit_;
  std::shared_ptr<port_forward_mux::PortForwardMux> mux_;
  std::shared_ptr<boost::asio::ip::tcp::socket> port_forward_socket_;
  std::string port_forward_target_;
  bool closed_ = false;
  bool closed_by_request_ = false;
  bool close_reason_sent_ = false;

  // ---- rows of the logged-in peer: files, input, misc, clipboard ----
  // connection_files.cpp
  boost::asio::awaitable<void> on_file_action(kmr::FileAction a);
  void on_file_response(kmr::FileResponse r);
  boost::asio::awaitable<void> start_read_job(::base::fs::DataSource source, int32_t id, ::base::fs::FileType type,
                                              int32_t file_num, bool include_hidden, bool overwrite_detection,
                                              bool check_count_limit);
  boost::asio::awaitable<void> all_files(const kmr::ReadAllFiles& r);
  // The listing a file-transfer login starts with: the requested folder, else home.
  boost::asio::awaitable<void> send_first_listing();
  boost::asio::awaitable<bool> on_file_timer();
  // The manager's answers about files; true: the item was one of them.
  boost::asio::awaitable<bool> on_cm_file_data(ipc::Data& d);
  void send_fs(ipc::FS fs);
  // Why no manager serves the requests only it serves (listings, uploads,
  // removals, renames); nothing while one is linked or being linked.
  std::optional<std::string> cm_unavailable() const;
  // The refusals of the requests queued for a manager that was never reached:
  // sent with why once the link gives up (on the second timer).
  boost::asio::awaitable<void> answer_unlinked_requests();
  std::vector<kmr::FileResponse> unlinked_requests_;
  ::base::fs::BlockingPool& blocking_pool();
  OneWaySettings one_way() const;
  std::vector<::base::fs::TransferJob> read_jobs_;
  std::unique_ptr<::base::fs::BlockingPool> pool_;
  SteadyTime next_file_tick_{};
  SteadyTime file_gap_until_{};  // no file tick passes before this
  SteadyTime last_jobs_log_{};
  std::optional<FileRemoveLog> remove_log_;
  // connection_input.cpp
  boost::asio::awaitable<void> on_input(kmr::Message msg);
  boost::asio::awaitable<void> on_os_login(const kmr::OSLogin& l);
  std::set<vorix::PhysicalKey> pressed_keys_;
  void release_pressed_keys();
  kmr_common::config::LogThrottle os_login_dropped_{std::chrono::seconds(60)};
  kmr_common::config::LogThrottle os_login_failed_{std::chrono::seconds(60)};
  // connection_misc.cpp; false ends the connection.
  boost::asio::awaitable<bool> on_misc(kmr::Misc misc);
  bool switch_sides(const kmr_common::Bytes& uuid);
  // connection_terminal_login.cpp: 0 refused, 2 go on.
  boost::asio::awaitable<int> terminal_os_login();
  bool terminal_login_done_ = false;
  // connection_clipboard.cpp
  void on_clipboard(kmr::Message msg);
  boost::asio::awaitable<void> on_cliprdr(kmr::Cliprdr c);
  // Whether a local file-clipboard event may go to the peer.
  boost::asio::awaitable<bool> handle_local_clipboard(const kmr::Cliprdr& c);
  void start_clip_file_bridge();
  void stop_clip_file_bridge();
  std::thread clip_bridge_;
  std::shared_ptr<TerminalLink> terminal_;
};

// The session kind as the audit records name it.
audit::SessionKind audit_kind(std::optional<protocol::SessionKind> k);

}  // namespace marivolte::server::connection
