// The login and settings state of one controlling session, and the session
// object's face toward the connection code and the session loop.
//
// LoginConfigHandler: created empty with the session, (re)built by
// initialize() when the UI opens a session; the peer-settings operations
// (session_toggles.cpp), the login request (login_request.cpp) and the login
// exchange (login_exchange.hpp) work on it. The session and its loop share it
// behind SharedLoginConfig's read-write lock, taken for each operation and
// never across an await; `custom_fps` is a cell of its own shared with the
// loop. Secrets it holds (the first-stage hash, address-book passwords) wipe
// themselves and are never logged.
//
// SessionInterface: implemented by the session object (the UI layer's
// session; tests use doubles). Its own methods may be called from the
// session's runtime thread and must not block; the operations defined here
// take the login state's lock only for the read or write they name.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/peer_config.hpp"
#include "kmr_common/rendezvous.hpp"
#include "protocol/random.hpp"
#include "protocol/secret.hpp"
#include "trusted_devices/client.hpp"
#include "variz/common/codec_base.hpp"

namespace kmr_common {
class Stream;
}

namespace marivolte::client {

// The texts that open the errors of a server's reach (client_reach).
inline constexpr std::string_view kViaRelayFailed = "Failed to connect via relay server: ";
inline constexpr std::string_view kRendezvousUnreachable = "Failed to connect to rendezvous server: ";
inline constexpr std::string_view kRelayUnreachable = "Failed to connect to relay server: ";
// The stream's error for a sealed frame that does not open.
inline constexpr std::string_view kFrameDoesNotOpen = "decryption error";

// What a person reads for a connection error: a sentence that says what
// failed and what to do for the failures of a server's reach (a name that
// does not resolve, a refused or unanswered connection), which reach the
// session as the network library's own texts, and for a sealed frame that
// did not open; any other text stays as it is. The library's text goes only to the log.
std::string person_error_text(std::string_view error);

// The server name that stands for the public rendezvous server, and its key.
inline constexpr std::string_view kPublicServerName = "public";
inline constexpr std::string_view kPublicServerKey = "Qm2n7vV1a0pXhR8tK3sYc5dLw9eJf4gZu6iB+oNqTyE=";
// Sent in LoginRequest.version; peers compare it as a dotted number.

// The id named a server: (id part, server, key).
struct ServerOverride {
  std::string id;
  std::string server;
  std::string key;
  friend bool operator==(const ServerOverride&, const ServerOverride&) = default;
};

// Where the first-stage password hash came from.
struct PasswordSource {
  enum class Kind { kUndefined, kPersonalAb, kSharedAb };
  Kind kind = Kind::kUndefined;
  protocol::SecretBytes personal_ab;  // kPersonalAb: the stored hash
  protocol::SecretText shared_ab;     // kSharedAb: the plain password

  static PasswordSource undefined() { return {}; }
  static PasswordSource personal(std::span<const uint8_t> hash);
  static PasswordSource shared(std::string text);
  // The password is the first stage of a SharedAb text with the hash's salt.
  static bool is_shared_ab(const PasswordSource& s, std::span<const uint8_t> password, const kmr::Hash& hash);
  bool is_personal_ab_of(std::span<const uint8_t> password) const;
  friend bool operator==(const PasswordSource& a, const PasswordSource& b) {
    return a.kind == b.kind && a.personal_ab == b.personal_ab && a.shared_ab.view() == b.shared_ab.view();
  }
};

// The session's connection token as the UI keeps it.
struct ConnToken {
  protocol::SecretBytes password;
  PasswordSource password_source;
  uint64_t session_id = 0;

  // {"password":[..],"password_source":..,"session_id":N}, no spaces;
  // nothing when a text is not UTF-8.
  std::optional<std::string> to_json() const;
  // An object with the three keys (any order, unknown keys skipped) or an
  // array of the three values; anything else is no token.
  static std::optional<ConnToken> from_json(std::string_view text);
};

// The frame rate in force after a custom choice; shared with the session loop.
struct CustomFpsCell {
  std::mutex mu;
  std::optional<int32_t> fps;
  void set(int32_t v) {
    std::lock_guard g(mu);
    fps = v;
  }
  std::optional<int32_t> get() {
    std::lock_guard g(mu);
    return fps;
  }
};

// What the login state needs of the rest of the process; an empty member
// means the default named beside it.
struct LoginHooks {
  // Announces the local decoding abilities (default: VideoDecoder).
  std::function<kmr::SupportedDecoding(std::optional<std::string_view> peer_id, bool use_texture_render,
                                       std::optional<int64_t> adapter_id,
                                       const std::vector<variz::CodecFormat>& unsupported)>
      supported_decodings;
  // Empties the local clipboard's files offered by a remote session (default: nothing).
  std::function<void()> empty_clipboard_files;
  // Takes a switch-sides uuid if the local server issued it for the peer
  // (default: check_switch_sides_uuid over IPC).
  std::function<boost::asio::awaitable<bool>(std::string peer_id, std::string uuid)> consume_switch_uuid;
  // push_global_event(channel, json) (default: nothing is pushed).
  std::function<void(std::string_view channel, std::string json)> push_global_event;
};

class LoginConfigHandler {
 public:
  std::string peer_id;
  kmr::ConnType conn_type = kmr::ConnType::DEFAULT_CONN;
  std::optional<ServerOverride> server_override;
  kmr_common::config::PeerConfig peer_config;
  uint64_t session_id = 1;
  protocol::SecretBytes password;  // the first stage, or empty
  PasswordSource password_source;
  kmr::Hash login_hash;
  bool remember_password = false;
  // The peer offers trusted devices (its login response).
  bool enable_trusted_devices = false;
  // The trusted-device issuer of this connection; none: no credential is
  // presented or kept (set after the secure handshake).
  std::optional<trusted_devices::TrustedDeviceClientState> trusted_state;
  bool request_approval = false;
  std::optional<std::string> switch_uuid;
  std::optional<protocol::SecretText> shared_ab_password;
  bool switched_sides = false;
  bool terminal_admin = false;
  bool relay_forced = false;
  bool relay_or_proxy = false;
  bool relay_required = false;
  std::optional<bool> direct_connection;
  bool peer_message_received = false;
  bool restarting_remote = false;
  std::optional<std::chrono::steady_clock::time_point> restart_requested_at;
  bool recording = false;
  bool recording_permitted = true;
  int64_t peer_version = 0;
  std::optional<kmr::Features> peer_features;
  kmr::SupportedEncoding peer_encoding;
  std::shared_ptr<CustomFpsCell> custom_fps = std::make_shared<CustomFpsCell>();
  std::optional<int64_t> adapter_id;
  std::vector<variz::CodecFormat> unsupported_decodings;
  std::pair<std::string, int32_t> port_forward_target;
  bool port_forward_multiplex = false;
  // The port-forward listener's switch: the session copies the option
  // "enable-port-forward-mux" here when a port-forward or RDP session starts.
  bool port_forward_mux_switch = true;
  LoginHooks hooks;

  // ---- state (session_interface.cpp)
  void initialize(std::string_view id, kmr::ConnType type, std::optional<std::string> switch_uuid_in,
                  bool force_relay, std::optional<int64_t> adapter, std::optional<std::string> shared_password,
                  std::optional<std::string> conn_token, std::string_view login_method,
                  protocol::RandomSource& rng = protocol::system_random());
  std::optional<std::string> get_conn_token() const;

  // ---- peer settings and toggles (session_toggles.cpp)
  std::string get_option(std::string_view key) const;
  void set_option(std::string key, std::string value);
  std::string get_ui_option(std::string_view key) const;
  void save_ui_option(std::string key, std::string value);
  bool get_toggle_option(std::string_view name) const;
  std::optional<kmr::Message> toggle_option(std::string_view name);
  std::optional<kmr::Message> save_image_quality(std::string_view name);
  kmr::Message set_custom_image_quality(int32_t quality);
  kmr::Message set_custom_fps(int32_t fps, bool save);
  std::optional<kmr_common::config::Resolution> get_custom_resolution(int32_t display) const;
  void set_custom_resolution(int32_t display, std::optional<kmr_common::config::Resolution> wh);
  std::string get_remote_dir() const;
  std::string save_remote_dir(std::string_view dir) const;
  std::string get_auto_login_os_password() const;
  kmr::Message supported_decodings_message() const;

  // ---- login (login_request.cpp, login_exchange.cpp)
  kmr::Message create_login_msg(std::string os_username, std::string os_password,
                                std::span<const uint8_t> login_password) const;
  void save_password_on_login(const kmr::PeerInfo& pi);

 private:
  // Writes the copy under peer_id; it becomes the cached settings.
  void store_config(kmr_common::config::PeerConfig c);
  kmr::SupportedDecoding supported_decoding() const;
};

struct SharedLoginConfig {
  mutable std::shared_mutex mu;
  LoginConfigHandler lc;
};

// One "update_quality_status" report; unset members are not reported.
struct QualityStatus {
  std::optional<std::string> speed;
  std::optional<int32_t> fps;
  std::optional<int32_t> delay;
  std::optional<int32_t> target_bitrate;
  std::optional<std::string> codec_format;
  std::optional<std::string> chroma;
  friend bool operator==(const QualityStatus&, const QualityStatus&) = default;
};

// IS_TERMINAL_ADMIN as the core keeps it: set by the bridge for the next
// terminal session and read when a login state initialises. A mutex-guarded
// value, not the process environment, which threads may not change safely.
void set_terminal_admin_override(std::optional<std::string> value);
std::optional<std::string> terminal_admin_override();

// The one writer of the peer stream, as the login code sees it.
class PeerSender {
 public:
  virtual ~PeerSender() = default;
  virtual boost::asio::awaitable<kmr_common::Status> send(const kmr::Message& m) = 0;
  // The stream is sealed with the session key.
  virtual bool keyed() const = 0;
};

// A PeerSender over the session's stream; the stream outlives it.
class StreamSender final : public PeerSender {
 public:
  explicit StreamSender(kmr_common::Stream& s) : s_(s) {}
  boost::asio::awaitable<kmr_common::Status> send(const kmr::Message& m) override;
  bool keyed() const override;

 private:
  kmr_common::Stream& s_;
};

// A peer stream that ended in a connection reset on a direct link often
// means a firewall in between: the box then suggests the relay.
inline constexpr int kConnectionResetErrno = 104;
// A connection failure within this long of a remote restart is the restart.
inline constexpr std::chrono::seconds kRestartWindow{300};

class SessionInterface {
 public:
  virtual ~SessionInterface() = default;
  virtual SharedLoginConfig& login_config() = 0;
  // A message box on the session's UI; the session reads direct_connection
  // and peer_message_received to decide whether it offers a retry.
  virtual void msgbox(std::string_view type, std::string_view title, std::string_view text,
                      std::string_view link) = 0;
  // The same box whose text is the peer's own words (its close reason, a
  // login error it wrote): the UI shows them as the peer's, never as a link.
  virtual void peer_words_msgbox(std::string_view type, std::string_view title, std::string_view text,
                                 std::string_view link) {
    msgbox(type, title, text, link);
  }
  virtual void update_quality_status(const QualityStatus& status) = 0;
  // The clock of the restart window.
  virtual std::chrono::steady_clock::time_point steady_now() const { return std::chrono::steady_clock::now(); }

  std::string get_id();
  bool is_force_relay();
  bool is_force_relay_or_proxy();
  // Base64 of the SHA-256 of the switch-sides uuid; empty without one.
  std::string get_switch_uuid_hash();
  // Nothing: not known yet. Virtual for doubles that watch the calls.
  virtual void update_direct(std::optional<bool> direct);
  virtual void update_received(bool received);
  // A port-forward login succeeded; the default remembers the password and
  // the peer's features as the session's own login does.
  virtual void handle_forward_peer_info(const kmr::PeerInfo& pi);
  // error_code: the OS error number of the failing call, when it had one.
  void on_establish_connection_error(std::string_view error, std::optional<int> error_code = std::nullopt);
};

// The login error of a LoginResponse; true: wait for another login.
bool handle_login_error(SessionInterface& s, std::string_view error);

// The peer's delay probe: reported, then sent back unchanged. With
// `coalesced` the report goes there instead, for the caller's next status
// report: a flood of probes then costs one report per tick.
boost::asio::awaitable<void> echo_test_delay(SessionInterface& s, kmr::TestDelay probe, PeerSender& peer,
                                             QualityStatus* coalesced = nullptr);

// The link of the "x11 expected" login error.
inline constexpr std::string_view kX11DocLink = "https://veltrano.com/docs/en/manual/linux/#x11-required";

}  // namespace marivolte::client
