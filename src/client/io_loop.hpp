// The session loop of one controlling-side session: after the connect chain
// (Client::start) it waits, over and over, for the first of five sources (a
// frame from the peer, a session command, a local clipboard-file event, the
// upload-job tick, the one-second status tick), handles it, and starts over.
// The status tick watches for dead and stalled peers, measures speed and
// frame rates, adapts the frame rate the peer encodes at and asks for a fresh
// picture of a display whose decoder falls behind.
//
// Lifecycle: the session's I/O thread makes an IoLoop per connection
// attempt and awaits run() on its own runtime (one thread); run() returns
// after the exit sequence and never reconnects. The loop is the only user of
// the peer stream. The session talks to it only through the command channel
// (session_command.hpp) and the shared values of LoopSession.
//
// The loop composes the session's parts (login, video, audio, files,
// clipboard, cursor, screenshots) through the small interfaces below; a
// missing part drops its messages and commands.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/message.hpp"
#include "client/reach.hpp"
#include "client/session_command.hpp"
#include "client/session_interface.hpp"
#include "common/paced_interval.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "protocol/misc_rules.hpp"

namespace marivolte::client {

inline constexpr std::chrono::milliseconds kStatusPeriod{1000};
inline constexpr std::chrono::milliseconds kIdleJobPeriod{30000};
inline constexpr std::chrono::milliseconds kUploadJobPeriod{1};
inline constexpr std::chrono::seconds kPeerSilenceLimit{30};
inline constexpr std::chrono::seconds kRestartSilenceLimit{4};
inline constexpr std::chrono::seconds kWebRtcStallLimit{2};
inline constexpr std::chrono::seconds kKcpSilenceLimit{7};
// After our close reason the peer's frames are read until it closes, for at
// most this long: a peer that never closes does not hold the close.
inline constexpr std::chrono::milliseconds kCloseDrain{1000};
inline constexpr std::chrono::milliseconds kKcpClosePause{30};
inline constexpr uint64_t kStalledSendTimeoutMs = 500;
// A peer that takes no frame for this long is not reading: the send fails
// instead of holding the loop (the controlled side's bound).
inline constexpr uint64_t kPeerSendTimeoutMs = 12000;
inline constexpr uint32_t kDefaultMaxFps = 30;
inline constexpr uint32_t kMinCustomFps = 5;
inline constexpr uint32_t kMaxCustomFps = 120;
// A display whose decoder produced nothing for this many ticks is idle.
inline constexpr uint32_t kIdleTicksLimit = 15;
inline constexpr uint32_t kStableTicksToRaise = 4;
inline constexpr uint32_t kMaxDelayRefreshes = 20;
inline constexpr std::chrono::seconds kDelayRefreshGap{11};

inline constexpr std::string_view kNoPeerFileClipboardLog = "Discarding outgoing file clipboard message before login";

// The session's connection attempt (its round), shared with the session
// behind its mutex. A run changes the status only while its attempt is the
// current one, so a replaced run never overwrites its successor's state.
enum class AttemptStatus { kConnecting, kConnected, kDisconnected };
struct ConnectionAttempt {
  std::mutex mu;
  uint32_t attempt = 0;
  AttemptStatus status = AttemptStatus::kConnecting;
};
using ConnectionRoundState = ConnectionAttempt;

// The session object and its UI handler, as the loop and its message
// dispatch use them. Called on the loop's thread; must not block.
class LoopSession : public SessionInterface {
 public:
  virtual bool is_restarting_remote_device() = 0;
  // Asks the peer for a fresh full picture of the display.
  virtual void refresh_video(int32_t display) = 0;
  virtual ConnectionAttempt& connection_attempt() = 0;
  // The session's custom frame rate (shared value), none when unset.
  virtual std::optional<uint32_t> custom_fps() = 0;
  // "connection_ready".
  virtual void set_connection_type(bool secured, bool direct, std::string_view stream_type) = 0;
  // The connection "connection_ready" told of has ended (closed, failed).
  virtual void connection_ended() {}
  // Decoded frames per second of each display, beside the quality report.
  virtual void update_display_fps(const std::map<int32_t, int32_t>& fps) = 0;
  // A session event with text fields ("fingerprint", "on_voice_call_waiting", ...).
  virtual void push_event(std::string_view name, const std::vector<std::pair<std::string, std::string>>& fields) = 0;
  virtual void on_voice_call_closed(std::string_view reason) = 0;
  // The connection closed; the session recomputes the clipboard wishes and
  // takes the files placed for the run's clipboard channel off the clipboard.
  virtual void on_disconnected(int32_t clip_conn_id) = 0;

  // Peer messages.
  virtual void handle_peer_info(const kmr::PeerInfo& pi) = 0;
  virtual void handle_switch_display(const kmr::SwitchDisplay& sd) = 0;
  // The permission the peer granted or revoked; "keyboard", "clipboard", ... for the event.
  virtual void set_peer_permission(kmr::PermissionInfo::Permission p, bool enabled) = 0;
  virtual bool keyboard_permission() = 0;
  virtual void set_permission(std::string_view name, bool enabled) = 0;
  virtual void new_message(std::string_view text) = 0;
  virtual void cancel_msgbox(std::string_view tag) = 0;
  virtual void switch_back(std::string_view peer_id) = 0;
  virtual void portable_service_running(bool running) = 0;
  virtual void follow_current_display(int32_t display) = 0;
  virtual void set_displays(const kmr::PeerInfo& pi) = 0;
  virtual void set_platform_additions(std::string_view additions) = 0;
  virtual void handle_terminal_response(const kmr::TerminalResponse& r) = 0;
  // Stores the privacy-mode flag (and an implementation key) in the peer's settings.
  virtual void store_privacy_mode(bool on, std::optional<std::string> impl_key) = 0;
  virtual void load_last_jobs() = 0;
  // Takes the one switch-back that the session permits; false when none.
  virtual bool take_switch_back_permit() = 0;
  virtual void set_peer_encoding(const kmr::SupportedEncoding& encoding) = 0;
  virtual void set_peer_option(std::string_view key, std::string_view value) = 0;
  virtual bool is_terminal_admin() = 0;
};

// The login part: the challenge, the login from the UI, login errors.
class LoopLogin {
 public:
  virtual ~LoopLogin() = default;
  virtual boost::asio::awaitable<void> handle_password_challenge(kmr::Hash hash, kmr_common::Stream& peer) = 0;
  virtual boost::asio::awaitable<void> send_login(SessionCommand::Login login, kmr_common::Stream& peer) = 0;
  // Shows the box; true to keep waiting (a password entered again).
  virtual bool handle_login_error(const std::string& error) = 0;
  // The login state's step once the peer's information arrived.
  virtual void save_password_on_login(const kmr::PeerInfo& pi) = 0;
};

// One remote display as the status tick sees it.
struct VideoDisplayStats {
  int32_t display = 0;
  size_t queue_len = 0;
  size_t queue_capacity = 0;
  std::optional<uint32_t> decode_fps;
  // Decoded frames since the previous call (taken and reset).
  uint32_t decoded = 0;
};

// The video part: routing of frames to one decoder thread per display.
class LoopVideo {
 public:
  virtual ~LoopVideo() = default;
  // Routes one frame; the messages to send to the peer first (the first
  // frame's display requests).
  virtual std::vector<kmr::Message> handle_video_frame(kmr::VideoFrame frame) = 0;
  virtual std::vector<VideoDisplayStats> take_stats() = 0;
  // Drops queued frames of one display, or of all.
  virtual void set_discard(std::optional<int32_t> display) = 0;
  virtual void reset_decoder(std::optional<int32_t> display) = 0;
  // The window shows another part of the display's picture.
  virtual void convert_again(int32_t display) = 0;
  // The user's record command.
  virtual void record_screen(bool start) = 0;
  // The peer granted or revoked the recording permission.
  virtual void recording_permission_changed() = 0;
  // "4:2:0", "4:4:4", or none while unknown.
  virtual std::optional<std::string> chroma() = 0;
};

// A part that takes some peer messages (audio, cursor, screenshots, ...).
class PeerMessagePart {
 public:
  virtual ~PeerMessagePart() = default;
  virtual boost::asio::awaitable<void> on_peer_message(const kmr::Message& msg, kmr_common::Stream& peer) = 0;
};

// The file-transfer part: its commands, its replies and the upload tick.
class LoopFiles : public PeerMessagePart {
 public:
  virtual boost::asio::awaitable<void> handle_command(SessionCommand cmd, kmr_common::Stream& peer) = 0;
  virtual bool has_uploads() = 0;
  virtual boost::asio::awaitable<kmr_common::Status> upload_step(kmr_common::Stream& peer) = 0;
  virtual void update_jobs_status() = 0;
};

// The clipboard part: peer clipboard messages, the initial sync and the
// local file-clipboard events to send.
class LoopClipboard : public PeerMessagePart {
 public:
  virtual boost::asio::awaitable<void> initial_clipboard(SessionCommand::InitialClipboard cmd,
                                                         kmr_common::Stream& peer) = 0;
  // The next local file-clipboard message for the peer; none once closed.
  virtual boost::asio::awaitable<std::optional<kmr::Message>> next_local_event() = 0;
  // After the first login of a remote-control session: refreshes the
  // clipboard wishes, starts the listener and, when the session syncs its
  // initial clipboard, sends it.
  virtual boost::asio::awaitable<void> sync_initial_clipboard(kmr_common::Stream& peer) = 0;
  // The session sent a clipboard or a file format list of its own: a late
  // initial result must not follow it.
  virtual void clipboard_sent() {}
  // The peer switched its file permission (not in a file-transfer session):
  // the clipboard wishes are recomputed, and a revocation takes the files
  // placed for it off the local clipboard.
  virtual void file_permission_changed(bool /*enabled*/) {}
  // The id of the run's clipboard-file channel; 0 without one.
  virtual int32_t clip_conn_id() const { return 0; }
};

// The voice-call audio thread; the handle stops it when dropped.
class VoiceCallAudio {
 public:
  virtual ~VoiceCallAudio() = default;
};

struct LoopParts {
  std::shared_ptr<LoopLogin> login;
  std::shared_ptr<LoopVideo> video;
  std::shared_ptr<PeerMessagePart> audio;
  std::shared_ptr<PeerMessagePart> cursor;
  std::shared_ptr<PeerMessagePart> screenshot;
  std::shared_ptr<LoopFiles> files;
  std::shared_ptr<LoopClipboard> clipboard;
  // Starts the voice-call audio; empty: no voice-call audio on this machine.
  std::function<std::unique_ptr<VoiceCallAudio>()> start_voice_call_audio;
};

using ConnectFn = std::function<boost::asio::awaitable<kmr_common::Result<ConnectOutcome>>(
    std::string peer, std::string key, std::string token, kmr::ConnType conn_type,
    std::shared_ptr<SessionInterface> session)>;
// Asks the user about a connection without end-to-end encryption; true to go on.
using InsecureCheckFn = std::function<boost::asio::awaitable<bool>(SessionCommandReceiver& commands)>;

struct LoopEnv {
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
  // Empty: Client::start with `reach`.
  ConnectFn connect;
  ReachEnv reach;
  // Empty: the notice of client/connection_checks.hpp through the session's msgbox.
  InsecureCheckFn insecure_check;
  // Starts the rendezvous health-check connection on the loop's runtime; its
  // handle is kept until the loop ends. Empty: none.
  // Asked with the outcome's rendezvous server and feedback.
  HealthCheckFn health_check;
};

// What the frame-rate control knows of one display at a tick.
struct FpsDisplay {
  uint32_t idle_ticks = 0;
  std::optional<uint32_t> decode_fps;
  size_t queue_len = 0;
  uint32_t stable_ticks = 0;  // kept between ticks
};
// The rate to send, or none; updates the displays' stable ticks.
std::optional<uint32_t> fps_control(std::optional<uint32_t> custom_fps, bool direct, std::optional<uint32_t> last_auto,
                                    std::vector<FpsDisplay*>& displays);

class IoLoop {
 public:
  IoLoop(std::shared_ptr<LoopSession> session, SessionCommandReceiver commands, LoopParts parts, LoopEnv env = {});
  ~IoLoop();
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // One connection attempt, from the connect chain to the exit sequence.
  boost::asio::awaitable<void> run(std::string key, std::string token, uint32_t attempt);
  void set_disconnected(uint32_t attempt);

  // Exposed for the dispatch tests; used by run().
  boost::asio::awaitable<bool> handle_command(SessionCommand cmd, kmr_common::Stream& peer);
  boost::asio::awaitable<bool> handle_msg_from_peer(const kmr_common::Bytes& frame, kmr_common::Stream& peer);
  boost::asio::awaitable<void> send_close_reason(kmr_common::Stream& peer, std::string_view reason);
  std::optional<uint32_t> last_auto_fps() const { return last_auto_fps_; }

  // What the login's PeerInfo says the peer supports.
  struct PeerAdditions {
    bool terminal = false;
    bool support_view_camera = false;
  };
  void handle_peer_additions(const kmr::PeerInfo& pi);
  bool check_view_camera_support(std::string_view peer_version, std::string_view platform);
  bool check_terminal_support(std::string_view peer_version);

 private:
  using Instant = std::chrono::steady_clock::time_point;
  struct DisplayCounters {
    FpsDisplay fps;
    uint32_t refreshes = 0;
    std::optional<Instant> last_refresh;
  };
  enum class TickResult { kGoOn, kEnd };
  enum class DueTick { kNotDue, kTicked, kEnd };
  struct RunSchedule;
  struct Arrivals;

  Instant now() const { return env_.clock->steady_now(); }
  static kmr::Message misc_message(kmr::Misc misc);
  kmr::ConnType conn_type();
  std::string peer_id();
  boost::asio::awaitable<TickResult> status_tick(kmr_common::Stream& peer);
  bool peer_stopped(kmr_common::Stream& peer, Instant t);
  boost::asio::awaitable<TickResult> job_tick(kmr_common::Stream& peer);
  // The steps of run(): the connect chain, the question about an insecure
  // link, the session's start, the loop and the KCP close.
  boost::asio::awaitable<kmr_common::Result<ConnectOutcome>> connect_peer(const std::string& id, const std::string& key,
                                                                          const std::string& token, kmr::ConnType type);
  boost::asio::awaitable<bool> insecure_go_on(kmr_common::Stream& peer);
  boost::asio::awaitable<std::shared_ptr<void>> begin_session(ConnectOutcome& outcome, kmr::ConnType type,
                                                              const std::string& token);
  boost::asio::awaitable<void> read_loop(kmr_common::Stream& peer);
  boost::asio::awaitable<void> send_kcp_close(kmr_common::Stream& peer);
  // The loop's parts: a due tick, the five-source
  // wait, and a reader per source (false ends the run).
  boost::asio::awaitable<DueTick> due_tick(kmr_common::Stream& peer, RunSchedule& s, Instant t);
  boost::asio::awaitable<Arrivals> wait_sources(kmr_common::Stream& peer, Instant t, const RunSchedule& s);
  boost::asio::awaitable<bool> on_frame(kmr_common::NextFrame& frame, kmr_common::Stream& peer, RunSchedule& s);
  boost::asio::awaitable<bool> on_command(std::optional<SessionCommand> command, size_t won, kmr_common::Stream& peer,
                                          RunSchedule& s);
  boost::asio::awaitable<void> send(kmr_common::Stream& peer, const kmr::Message& msg);
  boost::asio::awaitable<bool> handle_outgoing(kmr::Message msg, kmr_common::Stream& peer);
  // The normal end after the close reason: our write side shut down (TCP) and
  // the peer's frames read and dropped until it closes, bounded by kCloseDrain.
  boost::asio::awaitable<void> close_gracefully(kmr_common::Stream& peer);
  boost::asio::awaitable<void> drain_until_peer_closes(kmr_common::Stream& peer);
  boost::asio::awaitable<bool> handle_login_response(const kmr::LoginResponse& r, kmr_common::Stream& peer);
  boost::asio::awaitable<bool> handle_misc(const kmr::Misc& misc, const kmr::Message& msg, kmr_common::Stream& peer);
  void handle_permission(const kmr::PermissionInfo& p);
  void stop_voice_call();
  void start_voice_call();

  std::shared_ptr<LoopSession> session_;
  SessionCommandReceiver commands_;
  LoopParts parts_;
  LoopEnv env_;

  std::map<int32_t, DisplayCounters> displays_;
  std::atomic<uint64_t> data_count_{0};
  std::optional<uint32_t> last_auto_fps_;
  std::optional<std::string> codec_format_;
  bool direct_ = false;
  bool peer_info_ = false;
  bool close_reason_sent_ = false;
  bool elevation_requested_ = false;
  bool is_kcp_ = false;
  protocol::VoiceCallCaller voice_call_;
  bool voice_call_pending_ = false;
  std::unique_ptr<VoiceCallAudio> voice_call_audio_;
  PeerAdditions additions_;
  std::string peer_version_;
  // Values of one run.
  Instant last_receive_{};
  Instant speed_instant_{};
  std::optional<Instant> stall_start_;
  uint64_t webrtc_bytes_ = 0;
  const KcpHandle* kcp_ = nullptr;
  bool stalled_ = false;
  // The newest delay probe's figures, reported with the next status tick.
  QualityStatus probe_quality_;
  bool hash_answered_ = false;
  bool job_fast_ = false;
  bool commands_closed_ = false;
  bool clipboard_closed_ = false;
  int32_t client_conn_id_ = 0;  // the clipboard-file channel of this run
};

// The insecure-connection notice through the session's msgbox, answered on
// its command channel (secrets in what it drops are wiped). True to go on.
// With `peer`, the stream is watched meanwhile: its frames are put back for
// the session, and its end or failure ends the question with a
// "Connection Error" box in its place (false).
boost::asio::awaitable<bool> ask_insecure_connection(SessionInterface& session, SessionCommandReceiver& commands,
                                                     kmr_common::Stream* peer = nullptr);
// Frames held while the question waits; before its login the device sends
// its challenge and little else, so past this the stream is left unread.
inline constexpr size_t kMaxFramesBeforeAnswer = 64;

}  // namespace marivolte::client
