// What a connection is given: the background server's services as it sees
// them (ConnectionServer), the voice-call audio, the privacy-mode layer, and
// the settings, password cells and process records it reads (ConnectionEnv).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/message.hpp"
#include "clipboard/channels.hpp"
#include "clipboard/local_file.hpp"
#include "kmr_common/base/result.hpp"
#include "kmrs_http/disconnect_requests.hpp"
#include "protocol/secret.hpp"
#include "server/audit/audit.hpp"
#include "server/audit/chat_bot.hpp"
#include "server/connection/cm_link.hpp"
#include "server/connection/conn_inner.hpp"
#include "server/connection/login_failures.hpp"
#include "server/connection/login_rules.hpp"
#include "server/connection/shared_state.hpp"
#include "server/connection/unauthenticated.hpp"
#include "server/connection/workers.hpp"
#include "server/port_forward_mux/port_forward_mux.hpp"

namespace marivolte::server::video_qos {
struct SharedVideoQoS;
}
namespace marivolte::clipboard_file {
class FileClipboardContext;
}
namespace marivolte::server::terminal_service {
class Registry;
}

namespace marivolte::server::connection {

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
  // What the peer decodes, for the encoder's codec choice; none: a peer that
  // named nothing (it gets VP9 only).
  virtual void report_decoding(int32_t /*conn_id*/, std::optional<kmr::SupportedDecoding> /*decoding*/) {}
  // The peer acknowledged a frame (at set), or the connection went (at unset).
  virtual void on_video_frame_fetched_by_conn(int32_t /*conn_id*/, std::optional<SteadyTime> /*at*/) {}

  // ---- displays, cameras, screenshots (a server without them does nothing) ----
  // The display service's cached list, or the cameras'.
  virtual std::vector<kmr::DisplayInfo> cached_sources(bool /*camera*/) { return {}; }
  virtual void add_video_service(bool /*camera*/, int32_t /*index*/) {}
  // A camera view: adds the camera's video service when missing, subscribes
  // to it and registers the connection, so a stop of the service reaches it.
  virtual void subscribe_camera(const ConnInner& /*inner*/) {}
  // Under one registry lock: adds the service of `to` when missing, drops the
  // subscription to `from` when asked, subscribes to `to`.
  virtual void switch_video_source(const ConnInner& /*inner*/, bool /*camera*/, int32_t /*from*/, int32_t /*to*/,
                                   bool /*drop_from*/) {}
  // Over every display and camera video service: listed ones are subscribed
  // when `subscribe_listed`, the others unsubscribed when `unsubscribe_others`.
  virtual void select_video_sources(const ConnInner& /*inner*/, bool /*camera*/,
                                    const std::vector<int32_t>& /*indices*/, bool /*subscribe_listed*/,
                                    bool /*unsubscribe_others*/) {}
  virtual size_t subscribed_displays(int32_t /*conn_id*/) { return 0; }
  // "refresh" on one source's video service, or on every one (none).
  virtual void refresh_video(std::optional<std::pair<bool, int32_t>> /*source*/) {}
  virtual void take_screenshot(bool /*camera*/, int32_t /*index*/, int32_t /*conn_id*/, std::string /*sid*/,
                               std::shared_ptr<MessageChannel> /*tx*/) {}
  // The switch_display notice of a display or camera; none beyond the list.
  virtual std::optional<kmr::Message> display_switch_notice(bool /*camera*/, int32_t /*index*/) { return std::nullopt; }
  // A peer's mode change of the display at `index`; 0 x 0 puts back the
  // size recorded before the first change.
  virtual kmr_common::Status change_resolution(int32_t /*index*/, int32_t /*width*/, int32_t /*height*/) {
    return kmr_common::make_error("changing display modes is not available");
  }
  // The codecs this machine supports (told at login), and those the encoders
  // can use now; none when unknown.
  virtual std::optional<kmr::SupportedEncoding> supported_encoding() { return std::nullopt; }
  virtual std::optional<kmr::SupportedEncoding> usable_encoding() { return std::nullopt; }
};

// The voice call's audio on this machine: the audio service's input and the
// playback of the peer's voice. The stand-in has neither.
class VoiceCallAudio {
 public:
  // Takes the peer's voice; false once the playback has ended.
  class Playback {
   public:
    virtual ~Playback() = default;
    virtual bool send_format(const kmr::AudioFormat& format) = 0;
    virtual bool send_frame(const kmr::AudioFrame& frame) = 0;
  };
  virtual ~VoiceCallAudio() = default;
  virtual std::optional<std::string> default_input_device() = 0;
  // The audio service's voice-call input; `replace` false keeps one already set.
  virtual void restart_audio_service(std::optional<std::string> device, bool replace) = 0;
  virtual kmr_common::Result<std::unique_ptr<Playback>> start_playback() = 0;
};

// The privacy-mode layer as a connection sees it. The stand-in is "not supported".
class PrivacyModeLayer {
 public:
  struct TurnOn {
    enum class Kind { kNotSupported, kError, kDone } kind = Kind::kDone;
    bool on = false;    // kDone: the mode is on now
    std::string error;  // kError
  };
  virtual ~PrivacyModeLayer() = default;
  virtual bool supported() = 0;
  virtual TurnOn turn_on(std::string_view impl_key, int32_t conn_id) = 0;
  virtual bool is_on() = 0;
  // The active implementation's key when `conn_id` holds the mode; none otherwise.
  virtual std::optional<std::string> held_key(int32_t conn_id) = 0;
  // None when no implementation is active.
  virtual std::optional<kmr_common::Status> turn_off(int32_t conn_id) = 0;
  // Ends the connections that conflict with the mode `conn_id` now holds.
  virtual void close_others(int32_t conn_id) = 0;
  // The session's end is about to lock the screen: the mode `conn_id` holds
  // goes first, so the lock screen is not hidden behind the blackout.
  virtual void turn_off_before_lock(int32_t conn_id) = 0;
};
std::shared_ptr<VoiceCallAudio> no_voice_call_audio();
std::shared_ptr<PrivacyModeLayer> no_privacy_mode_layer();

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
  // The main-window rule: only the background server applies it, and it asks
  // whether a main window of this executable runs.
  std::function<bool()> is_background_server;
  std::function<bool()> main_window_running;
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
  // Blocks (true) or unblocks the local user's input for a connection; none:
  // the peer is told that this machine cannot.
  std::function<kmr_common::Status(int32_t conn_id, bool block)> block_input;
  // Locks the local screen (lock-after-session-end).
  std::function<void()> lock_screen;
  // Wakes the display, for a peer that logged in or that waits for the local
  // user's click; a handshake alone proves nothing. The accept path sets it
  // (rate-gated). Unset: nothing.
  std::function<void()> wake_display;
  // The pointer tracking of the cursor position service: started once a
  // remote-desktop session has its services, stopped when no authorized
  // remote-desktop connection is left (the argument: how many are). Unset: none.
  std::function<void()> start_cursor_tracking;
  std::function<void(size_t remote_desktop_connections)> stop_cursor_tracking_if_idle;
  // A logged-in connection ended: `video_kind` for remote desktop and camera
  // view; `remote_control_left` whether other remote-desktop sessions remain
  // (none left: changed display resolutions are restored).
  std::function<void(int32_t conn_id, bool video_kind, bool remote_control_left)> authorized_end;
  // Built-in settings ("one-way-file-transfer", ...), read on each use.
  std::function<std::string(std::string_view)> builtin;
  // Starts this executable again with the arguments and the text its
  // standard input then holds (switching sides).
  std::function<kmr_common::Result<pid_t>(const std::vector<std::string>&, const std::string& input)> run_me;
  std::function<kmr_common::Status()> restart_system;
  // Takes the pending remote-print job of that name out of its list.
  std::function<std::optional<std::vector<uint8_t>>(std::string_view name)> take_print_job;
  // The input service's cursor cache; none: no cursor is known.
  std::function<std::optional<kmr::CursorData>(uint64_t id)> cached_cursor;
  // Whether the terminal service of that id refuses the peer: 2 no such
  // service, 1 refused (made for a user selector or by another peer), 0 not.
  std::function<int(std::string_view service_id, std::string_view peer)> terminal_service_flag;
  InputTimes* input_times = nullptr;
  // The local clipboard that a peer's clipboard is written to; none: dropped.
  std::function<void(std::vector<kmr::Clipboard>)> update_clipboard;
  // The file clipboard: the pasting side, the files served from here, and
  // the channels that carry local events to each connection. Left null, the
  // file clipboard is off for the connection.
  clipboard_file::FileClipboardContext* file_clipboard_context = nullptr;
  // Takes the files placed for remote sessions off the local clipboard
  // (a revoked file permission); none: nothing to empty.
  std::function<void(int32_t conn_id)> try_empty_clipboard_files;
  ::clipboard::LocalFileServer* local_files = nullptr;
  ::clipboard::ClipFileChannels* clip_channels = nullptr;
  std::shared_ptr<VoiceCallAudio> voice;
  std::shared_ptr<PrivacyModeLayer> privacy;
  // The peer shows its pointer on this screen (true) or no longer (false,
  // also when a logged-in connection ends); none: no whiteboard.
  std::function<void(int32_t conn_id, bool on)> whiteboard;
  // Audit records; members left empty take the process's own.
  audit::AuditEnv audit;
  // The two-factor code notice to the owner's chat bot; none by default.
  audit::NoticeHooks two_factor_notice;
  // Opens a port-forward target; empty: resolve and connect.
  port_forward_mux::Connector port_forward_connector;
  // The terminal services; none: the process's own.
  std::shared_ptr<terminal_service::Registry> terminals;
  // The backlog at which the connection's producers pause (ConnInner).
  int64_t max_queued_bytes = kMaxQueuedBytes;
  // A fresh subscription to the web console's close requests; none: the
  // connection gets none.
  std::function<std::shared_ptr<kmrs_http::DisconnectReceiver>()> disconnect_requests;
  // Test hook: sees the kept login request when it is taken (true) and right
  // after its secrets were wiped, before it goes (false).
  std::function<void(const kmr::LoginRequest&, bool kept)> observe_login_request;
};
// The configuration store, the temporary-password cell, the process-wide
// records and the real connection-manager socket.
ConnectionEnv process_connection_env();
// Members a caller left empty take the process's own.
void fill_from_process(ConnectionEnv& e);

}  // namespace marivolte::server::connection
