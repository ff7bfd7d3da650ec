// Builders and gates of the peer description and the login: PeerInfo's
// platform_additions, Features, SupportedEncoding/SupportedDecoding, the
// options at login, the controlled side's reading of options, and the login
// error texts.
//
// Pure functions; the caller passes the settings it read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"
#include "protocol/session_scope.hpp"

namespace marivolte::protocol {

inline constexpr std::string_view kPlatformMac = "Mac OS";
inline constexpr std::string_view kPrivacyModeImpl = "privacy_mode_impl_macos";
inline constexpr std::string_view kPrivacyModeImplTip = "privacy_mode_impl_macos_tip";

// ---- Peer description (controlled side) ----

// From 1.3.8, and from 1.3.9 for a controlling side on "Mac OS".
bool has_file_clipboard(std::string_view login_version, std::string_view login_platform);
// The JSON object text of PeerInfo.platform_additions.
std::string platform_additions_json(bool file_clipboard, bool camera_available);
kmr::Features features_for(SessionKind kind, bool privacy_mode_available);


// ---- Decoding abilities (controlling side) ----

enum class CodecName { kVp8, kVp9, kAv1, kH264, kH265 };
struct DecodingSettings {
  std::string codec_preference;  // peer option "codec-preference"
  std::string i444;              // peer option "i444"
  bool hw_h264_decoder = false;
  bool hw_h265_decoder = false;
  std::vector<CodecName> excluded;
};
kmr::SupportedDecoding supported_decoding(const DecodingSettings& s);

// ---- Options at login (controlling side) ----

struct LoginOptionSettings {
  std::string image_quality = "balanced";  // "best", "low", "balanced", "custom"
  std::optional<int32_t> custom_quality;   // saved q; 50 when none
  std::optional<std::string> custom_fps;   // peer setting "custom-fps", when it exists
  bool rendezvous_or_direct = true;        // a rendezvous server is set, or the connection is direct
  bool view_only = false;
  bool show_my_cursor = false;
  bool show_remote_cursor = false;
  bool lock_after_session_end = false;
  bool enable_file_transfer = false;
  bool disable_clipboard = false;
  bool follow_remote_cursor = false;
  bool follow_remote_window = false;
  bool disable_audio = false;
  bool terminal_persistent = false;
  DecodingSettings decoding;
};
// Nothing for file transfer, port forward and a terminal that does not persist.
std::optional<kmr::OptionMessage> login_options(SessionKind kind, const LoginOptionSettings& s);

// ---- Reading options (controlled side) ----

// BoolOption: Yes / No; NotSet and unknown values change nothing.
std::optional<bool> bool_option(kmr::OptionMessage::BoolOption v);
// custom_fps 1..120, else nothing.
std::optional<int32_t> accepted_fps(int32_t custom_fps);

// ---- Login error texts ----
namespace login_error {
inline constexpr std::string_view kIpBlocked = "Your ip is blocked by the peer";
inline constexpr std::string_view kMainWindowNotOpen = "The main window is not open";
inline constexpr std::string_view kIdBlocked = "Your ID is blocked by the peer";
inline constexpr std::string_view kOffline = "Offline";
inline constexpr std::string_view kNotAllowed = "Connection not allowed";
inline constexpr std::string_view kNoFileTransfer = "No permission of file transfer";
inline constexpr std::string_view kNoTunnel = "No permission of IP tunneling";
inline constexpr std::string_view kNoCamera = "No permission of viewing camera";
inline constexpr std::string_view kNoTerminal = "No permission of terminal";
inline constexpr std::string_view kNoPasswordAccess = "No Password Access";
inline constexpr std::string_view kWrongPassword = "Wrong Password";
inline constexpr std::string_view kTryLater = "Please try 1 minute later";
inline constexpr std::string_view kTooManyAttempts = "Too many wrong attempts";
inline constexpr std::string_view k2faRequired = "2FA Required";
inline constexpr std::string_view kWrong2fa = "Wrong 2FA Code";
inline constexpr std::string_view kTerminalUserMismatch = "Terminal service user mismatch detected.";
inline constexpr std::string_view kEmptyPassword = "Empty Password";  // sent by other peers
std::string too_many_for_ipv6_prefix(int prefix_bits);
}  // namespace login_error

// The permission error of a session kind, if its permission is off.
std::optional<std::string_view> session_permission_error(SessionKind kind, bool permitted);

// ---- Display description (controlled side) ----
struct DisplayGeometry {
  int32_t x = 0, y = 0;               // top-left, in points
  double width_pt = 0, height_pt = 0;  // current mode, in points
  double backing_scale = 1.0;         // pixels per point of the display
  std::string name;                   // the system's display number
  bool online = true;
  std::optional<kmr::Resolution> before_session;  // set when this session changed the resolution
};
// Captured at the backing scale only while at most one display or camera is
// streamed; otherwise at the point size.
kmr::DisplayInfo display_info(const DisplayGeometry& g, size_t streamed_displays);

// ---- Round-trip measurement (controlled side) ----
class RoundTripMeter {
 public:
  // On the one-second timer: the TestDelay to send, unless one is outstanding.
  std::optional<kmr::Message> tick(int64_t now_ms, uint32_t target_bitrate_kbps);
  struct Reaction {
    std::optional<kmr::Message> echo;      // from_client true: sent back unchanged
    std::optional<uint32_t> measured_ms;   // our own came back
  };
  Reaction on_test_delay(const kmr::TestDelay& d, int64_t now_ms);
  uint32_t last_delay() const { return last_delay_; }
  // When the probe still unanswered was sent.
  std::optional<int64_t> outstanding_since() const { return sent_at_; }

 private:
  std::optional<int64_t> sent_at_;
  uint32_t last_delay_ = 0;
};

// ---- Displays ----
// The controlling side's messages to show display d: SwitchDisplay, then
// CaptureDisplays {set = [d]} unless "use-texture-render" is "Y".
std::vector<kmr::Message> switch_display_messages(int32_t display, int32_t custom_width, int32_t custom_height,
                                                  bool use_texture_render);
// The controlled side's check of a requested index; logs "Ignore switch to
// invalid monitor|camera ..." when it is outside the list.
bool valid_display_switch(int32_t index, size_t count, bool camera);

}  // namespace marivolte::protocol
