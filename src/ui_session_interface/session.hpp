// The controlling side's session object: one per remote peer and connection
// kind, driven by any front end through its operations, reporting back
// through a SessionUiHandler. It implements the session loop's interfaces
// (client::LoopSession and the parts' session interfaces) and the keyboard
// layer's KeySession, and owns the io-loop thread that runs one connection
// (IoLoop) or, for port-forward and RDP sessions, the forward manager.
//
// Lifecycle: make() → attach_ui() → start() (first run, round 1) →
// reconnect() (next rounds) → the last reference goes: the destructor closes
// the running loop and joins the io-loop thread and the OS-login threads.
// A run that has not ended kCloseGrace after Close (a peer that stopped
// reading, a connect still under way) has its runtime stopped, which drops
// its tasks, so the destructor ends within about that long whatever the peer does.
// Each run's thread joins the run before it before it connects, so one
// session never holds two connections to its peer.
//
// Threading: the front end calls from any thread; every operation takes the
// login state's lock only for its own read or write and never while waiting;
// lock order: round state, then the io-thread slot; the login state, then
// the command sender; last_resolution_change, then the login state. The
// loop-facing methods run on the io-loop thread and never block.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "auth_2fa/auth_2fa.hpp"
#include "base/message.hpp"
#include "client/input_senders.hpp"
#include "clipboard/channels.hpp"
#include "clipboard/local_file.hpp"
#include "clipboard/process_clipboard.hpp"
#include "client/clipboard_client_loop.hpp"
#include "client/io_loop.hpp"
#include "client/cursor_messages.hpp"
#include "client/screenshot.hpp"
#include "client/session_command.hpp"
#include "client/session_interface.hpp"
#include "client/video_ui.hpp"
#include "keyboard/key_session.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "protocol/secret.hpp"
#include "ui_session_interface/session_clipboard.hpp"
#include "ui_session_interface/session_env.hpp"
#include "ui_session_interface/ui_handler.hpp"

namespace marivolte::keyboard {
class Keyboard;
struct LocalKeyEvent;
namespace shortcuts {
class Shortcuts;
}
}  // namespace marivolte::keyboard

namespace marivolte::ui_session_interface {

class Session final : public client::LoopSession, public client::InputSink {
 public:
  static std::shared_ptr<Session> make(SessionArgs args, std::shared_ptr<SessionUiHandler> ui, SessionEnv env = {});
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // ---- life of the io loop
  // The first run (increments the round); false when a run already exists.
  bool start();
  // Restarts the loop; nothing while the current run is still connecting.
  void reconnect(bool force_relay);
  // Queues a command for the current run; dropped without a run.
  void send(client::SessionCommand cmd);
  // The same; false when it was dropped.
  bool send_checked(client::SessionCommand cmd);
  void send(kmr::Message msg) override { send(client::SessionCommand(client::SessionCommand::Message{std::move(msg)})); }
  uint32_t round();
  client::AttemptStatus round_status();
  uint64_t reconnect_count() const { return reconnect_count_.load(); }
  bool is_restarting_remote_device() override;
  std::optional<std::string> get_conn_token();

  // ---- UI sessions attached to this session
  // Adds (or replaces) the UI session with its displays and texture renderer.
  void attach_ui(const UiSessionId& id, std::vector<size_t> displays = {},
                 std::shared_ptr<client::VideoRenderer> renderer = nullptr);
  // The removed entry, if the id was attached.
  std::optional<SessionUiHandler::Entry> detach_ui(const UiSessionId& id);
  // Attaches the UI session's stream (the old one gets "close"); nothing
  // when the id is not attached, else whether it had a stream before.
  std::optional<bool> start_ui_stream(const UiSessionId& id, EventSink sink);
  // The UI session's displays (frames and capture requests follow them).
  bool set_ui_displays(const UiSessionId& id, std::vector<size_t> displays);
  // The UI session acknowledges the display's RGBA image.
  void next_rgba(const UiSessionId& id, size_t display);
  // The part of the display the window shows, for the decoder's conversion.
  void set_ui_shown_part(const UiSessionId& id, size_t display, std::optional<variz::ShownPart> part);
  bool has_ui(const UiSessionId& id) const;
  bool has_any_ui() const;
  SessionUiHandler& ui() { return *ui_; }
  client::SessionVideoUi& video_ui() { return video_ui_; }
  // The image of the peer's last screenshot answer (one slot per session).
  client::ScreenshotSlot& screenshots() { return screenshots_; }
  // The cursor shapes the peer sent, kept per session across its runs.
  const client::CursorCache& kept_cursors() const { return cursors_; }

  // ---- kind and peer
  kmr::ConnType conn_type();
  std::string peer_id() { return get_id(); }
  bool is_default() { return conn_type() == kmr::ConnType::DEFAULT_CONN; }
  bool is_file_transfer() { return conn_type() == kmr::ConnType::FILE_TRANSFER; }
  bool is_port_forward();
  bool is_view_camera() { return conn_type() == kmr::ConnType::VIEW_CAMERA; }
  bool is_terminal() { return conn_type() == kmr::ConnType::TERMINAL; }
  std::string peer_platform();
  // The peer's version as it wrote it; empty before its peer info.
  std::string peer_version_text();
  std::string get_platform(bool is_remote);
  std::optional<kmr::PeerInfo> stored_peer_info();

  // ---- events from the loop (connection reports)
  void msgbox(std::string_view type, std::string_view title, std::string_view text, std::string_view link) override;
  // Marked "peer_text" for the UI.
  void peer_words_msgbox(std::string_view type, std::string_view title, std::string_view text,
                         std::string_view link) override;
  void handle_peer_info(const kmr::PeerInfo& pi) override;
  // A forward's login reports as the session's own does: the window closes
  // its login dialogs and learns the peer.
  void handle_forward_peer_info(const kmr::PeerInfo& pi) override { handle_peer_info(pi); }
  void handle_switch_display(const kmr::SwitchDisplay& sd) override { handle_peer_switch_display(sd); }
  void handle_peer_switch_display(const kmr::SwitchDisplay& sd);
  bool get_is_recording();

  // ---- session-level requests
  void add_port_forward(int32_t local_port, std::string remote_host, int32_t remote_port);
  void remove_port_forward(int32_t local_port);
  void save_config(kmr_common::config::PeerConfig config);
  void restart_remote_device();
  // Asks the local background server for a switch-sides id and offers it to
  // the peer; blocks its caller's runtime for up to about 2 s.
  boost::asio::awaitable<void> switch_sides();
  // Keeps the note and posts it to the audit server on a thread of its own.
  void send_note(std::string note);

  // ---- view settings and peer options
  std::optional<std::string> get_ux_option(std::string_view key);
  void set_ux_option(std::string key, std::string value);
  kmr_common::config::PeerConfig peer_config();
  // Plain save: the stored file, not the cached copy, is the base.
  void save_field(const std::function<void(kmr_common::config::PeerConfig&)>& set);
  // The same, telling whether the file took it; the cached copy takes the
  // change either way.
  kmr_common::Status store_field(const std::function<void(kmr_common::config::PeerConfig&)>& set);
  void set_view_style(std::string v);
  void set_scroll_style(std::string v);
  void set_edge_scroll_edge_thickness(int32_t v);
  void set_reverse_mouse_wheel(std::string v);
  void set_displays_as_individual_windows(std::string v);
  void set_use_all_my_displays_for_the_remote_session(std::string v);
  void set_trackpad_speed(int32_t v);
  void set_image_quality(std::string_view value);
  void set_custom_image_quality(int32_t value);
  void set_custom_fps(int32_t fps);
  // Fails when the peer's file cannot be written (the mode holds for this session).
  kmr_common::Status set_keyboard_mode(std::string value, const UiSessionId& id);
  bool is_keyboard_mode_supported(std::string_view mode);
  std::string get_keyboard_mode();
  bool get_toggle_option(std::string_view name) const override;
  std::string get_option(std::string_view key);
  void set_option(std::string key, std::string value);
  bool is_clipboard_enabled();
  bool is_file_clipboard_enabled();
  bool server_file_transfer_enabled();
  ::clipboard::ClipFileChannels* clip_channels() const { return env_.clipboard.channels; }
  std::string get_audit_server(std::string_view kind);
  std::optional<std::string> get_common(std::string_view key, std::string_view param);

  // ---- input and actions
  void handle_ux_key_event(keyboard::Keyboard& kb, keyboard::shortcuts::Shortcuts& sc, const UiSessionId& id,
                           const keyboard::LocalKeyEvent& event, std::optional<uint32_t> lock_modes);
  void send_key_event(kmr::KeyEvent e);
  void send_key_down_up(int32_t usb_hid, bool down);
  // `key`: a ControlKey, or a character code in `chr`.
  void input_key(std::variant<kmr::ControlKey, uint32_t> key, bool down, bool press, bool alt, bool ctrl, bool shift,
                 bool command);
  void lock_screen();
  void ctrl_alt_del();
  void send_pointer(std::string_view json);
  void login(std::string os_username, std::string os_password, std::string password, bool remember);
  void send2fa(std::string code, bool trust_this_device);
  bool get_remember();
  bool get_enable_trusted_devices();
  void input_os_password(const std::string& password) override;
  std::string last_audit_note();
  std::string audit_guid() {
    std::lock_guard g(audit_mu_);
    return audit_guid_;
  }
  void set_audit_guid(std::string guid) {
    std::lock_guard g(audit_mu_);
    audit_guid_ = std::move(guid);
  }

  // ---- display, codec and transfer jobs
  void refresh_video(int32_t display) override;
  void change_prefer_codec();
  std::string alternative_codecs();
  void change_resolution(int32_t display, int32_t width, int32_t height);
  void send_selected_session_id(std::string_view sid);
  // Maps the job to the printer and fetches the peer's print file into a
  // private file of this user (see printer_file_path).
  kmr_common::Status printer_response(int32_t id, std::string path, std::string printer_name);
  std::optional<std::string> pending_printer(int32_t id);
  void load_last_jobs() override;

  // ---- client::SessionInterface / LoopSession
  client::SharedLoginConfig& login_config() override { return shared_; }
  void update_quality_status(const client::QualityStatus& status) override;
  std::chrono::steady_clock::time_point steady_now() const override { return env_.clock->steady_now(); }
  client::ConnectionAttempt& connection_attempt() override { return round_state_; }
  std::optional<uint32_t> custom_fps() override;
  void set_connection_type(bool secured, bool direct, std::string_view stream_type) override;
  // "connection_ready" with "closed".
  void connection_ended() override;
  void update_display_fps(const std::map<int32_t, int32_t>& fps) override;
  void push_event(std::string_view name, const std::vector<std::pair<std::string, std::string>>& fields) override;
  void on_voice_call_closed(std::string_view reason) override;
  void on_disconnected(int32_t clip_conn_id) override;
  void set_peer_permission(kmr::PermissionInfo::Permission p, bool enabled) override;
  bool keyboard_permission() override;
  void set_permission(std::string_view name, bool enabled) override;
  void new_message(std::string_view text) override;
  void cancel_msgbox(std::string_view tag) override;
  void switch_back(std::string_view peer_id) override;
  void portable_service_running(bool running) override;
  void follow_current_display(int32_t display) override;
  void set_displays(const kmr::PeerInfo& pi) override;
  void set_platform_additions(std::string_view additions) override;
  void handle_terminal_response(const kmr::TerminalResponse& r) override;
  void store_privacy_mode(bool on, std::optional<std::string> impl_key) override;
  bool take_switch_back_permit() override;
  void set_peer_encoding(const kmr::SupportedEncoding& encoding) override;
  void set_peer_option(std::string_view key, std::string_view value) override;
  bool is_terminal_admin() override;

  // The keyboard layer's view of this session, for use while the session
  // lives (key_session_of keeps it alive).
  std::shared_ptr<keyboard::KeySession> key_session();

 private:
  Session(SessionArgs args, std::shared_ptr<SessionUiHandler> ui, SessionEnv env);
  struct ResolutionChange {
    std::chrono::steady_clock::time_point time;
    int32_t display = 0;
    int32_t width = 0;
    int32_t height = 0;
  };

  // The loop's non-owning handle on this session: the destructor joins
  // every thread that uses it before the members go.
  template <class T = Session>
  std::shared_ptr<T> self() {
    return std::shared_ptr<T>(std::shared_ptr<void>(), this);
  }
  void spawn_run(uint32_t round, std::thread previous);
  void start_io_loop(uint32_t round);
  boost::asio::awaitable<void> run_io_loop(uint32_t round, client::SessionCommandSender& installed);
  boost::asio::awaitable<void> port_forward_branch(client::SessionCommandReceiver rx,
                                                   client::SessionCommandSender own, std::string key,
                                                   std::string token);
  boost::asio::awaitable<void> forward_manager(client::SessionCommandReceiver rx, std::string key, std::string token);
  boost::asio::awaitable<void> run_port_forward(int32_t local_port, std::string remote_host, int32_t remote_port,
                                                client::SessionCommandReceiver rx, std::string key, std::string token,
                                                std::optional<RdpCredentials> rdp);
  client::LoopParts make_parts(boost::asio::any_io_executor ex);
  std::unique_ptr<client::VoiceCallAudio> start_voice_call_audio();
  bool retry_hint(std::string_view type, std::string_view title, std::string_view text);
  void push_msgbox(std::string_view type, std::string_view title, std::string_view text, std::string_view link,
                   bool peer_text);
  void push_peer_info(const kmr::PeerInfo& pi);
  static std::string displays_json(const kmr::PeerInfo& pi);
  void send_os_login(std::string password);
  void start_os_password_input(std::string password);

  std::string password_;
  std::vector<std::string> args_;
  client::SharedLoginConfig shared_;
  std::shared_ptr<SessionUiHandler> ui_;
  SessionEnv env_;
  // The session's clipboard, and what it asks of the session.
  std::unique_ptr<SessionClipboard::Owner> clipboard_owner_;
  SessionClipboard clipboard_;
  client::SessionVideoUi video_ui_;
  client::ScreenshotSlot screenshots_;
  client::CursorCache cursors_;

  std::shared_mutex sender_mu_;
  std::optional<client::SessionCommandSender> command_sender_;
  client::ConnectionAttempt round_state_;
  std::mutex io_mu_;
  std::thread io_thread_;
  std::atomic<bool> closing_{false};
  // The runtimes of the runs under way, so that a close can stop a stuck one.
  std::mutex runs_mu_;
  std::condition_variable runs_cv_;
  std::vector<boost::asio::io_context*> live_runs_;
  bool runs_stopped_ = false;  // the close gave up waiting: later runs stop at once

  std::shared_mutex flags_mu_;
  bool server_keyboard_enabled_ = true;
  bool server_file_transfer_enabled_ = true;
  bool server_clipboard_enabled_ = true;
  bool switch_back_permit_ = false;

  std::mutex resolution_mu_;
  ResolutionChange last_resolution_change_;

  std::shared_mutex printer_mu_;
  std::map<int32_t, std::string> pending_printer_jobs_;
  std::atomic<uint64_t> reconnect_count_{0};
  std::mutex audit_mu_;
  std::string last_audit_note_;
  std::string audit_guid_;
  // The stored peer information and platform, under shared_.mu.
  std::optional<kmr::PeerInfo> peer_info_;
  std::string peer_platform_;
  std::optional<uint32_t> selected_sid_;
  std::mutex forward_mu_;  // serialises the saved-forward edits

  // The OS-login and audit-note threads; joined with the session.
  std::mutex aux_mu_;
  std::vector<std::thread> aux_threads_;
  std::vector<std::unique_ptr<client::OsPasswordInput>> os_password_inputs_;
};

// The owner a session hands to its clipboard.
std::unique_ptr<SessionClipboard::Owner> make_clipboard_owner(Session& s, SessionRegistry* registry);

// ---- the registry-wide clipboard decisions (the registry keeps the wishes)

// Recompute whether a connected remote-control session wants the text or
// the file clipboard.
void any_session_enables_clipboard(SessionRegistry& registry);
void any_session_enables_file_clipboard(SessionRegistry& registry);
// Hands a clipboard message to every remote-control session that takes that
// kind, in its peer's form, leaving out the session numbered `source`.
void sync_clipboard_to_sessions(SessionRegistry& registry, const kmr::Message& msg, bool is_file,
                                std::optional<uint64_t> source);
// Sends the local clipboard to the current session, when it is a connected
// remote-control session that takes the clipboard.
void send_clipboard_to_current_session(SessionRegistry& registry, clipboard::ClipboardAccess& access);
// Stops the client clipboard listener unless a connected remote-control
// session still has a window.
void try_stop_client_clipboard(SessionRegistry& registry);
// The registry as the client clipboard listener offers changes to it.
client::ClipboardSessions registry_clipboard_sessions(SessionRegistry& registry);

// ---- free helpers of the session operations

// The keyboard layer's view of a session that holds the session.
std::shared_ptr<keyboard::KeySession> key_session_of(std::shared_ptr<Session> s);

// The auto-start mark of a saved transfer job: none when `auto_start` is
// off; the JSON object with "auto_start" true, or the trimmed text unchanged
// when it is not a JSON object.
std::optional<std::string> mark_job_auto_start(bool auto_start, std::string_view job);

// Control and Command swapped in a key event: named keys, modifiers and the
// physical key code in `chr` for the peer's platform.
void swap_key_event(kmr::KeyEvent& e, std::string_view peer_platform);

// The peer's print file: "veltrano_printer_<id>" in a folder of this user
// (mode 0700, under the temporary directory), created anew: an existing
// entry (a planted file or link) is an error, not overwritten.
kmr_common::Result<std::string> printer_file_path(int32_t job_id);

// The two-factor setting and its code generator live with the two-factor module.
using auth_2fa::TOTPInfo;
using auth_2fa::Totp;
using auth_2fa::totp_build;

}  // namespace marivolte::ui_session_interface
