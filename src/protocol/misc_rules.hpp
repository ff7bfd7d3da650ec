// Rules of the miscellaneous control records: close reasons, permission
// names, what a BackNotification shows, message-box buttons and links, the
// version gates of refresh and resolution requests, switching sides and the
// voice-call handshake.
//
// Small value types and per-session state objects, each owned by one
// connection or session task.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/message.hpp"

namespace marivolte::protocol {

// ---- Close reasons ----
inline constexpr std::string_view kCloseKcp = "kcp";
inline constexpr std::string_view kCloseIncomingOnly = "Connection not allowed in incoming-only mode";
inline constexpr std::string_view kCloseManually = "Closed manually by the peer";
inline constexpr std::string_view kCloseByWebConsole = "Closed manually by web console";
inline constexpr std::string_view kCloseInactivity = "Connection failed due to inactivity";
inline constexpr std::string_view kCloseNotAllowed = "Connection not allowed";
// A Misc record as a whole message.
kmr::Message misc_message(kmr::Misc misc);
kmr::Message close_reason_message(std::string_view reason);
// The privacy-mode notice of the controlled side: the state, the mode's
// implementation key and why, where there is a why.
kmr::Message privacy_notice_message(kmr::BackNotification::PrivacyModeState state, std::string impl_key = {},
                                    std::string details = {});
// The controlled side puts "Closed manually by the peer" in place of an empty reason.
std::string controlled_close_reason(std::string_view reason);

// ---- Permissions ----
// "keyboard", "clipboard", ...; nothing for a number outside the table.
std::optional<std::string_view> permission_ui_name(kmr::PermissionInfo::Permission p);

// ---- BackNotification, as the controlling side shows it ----
struct MessageBoxView {
  std::string type, title, text;
  friend bool operator==(const MessageBoxView&, const MessageBoxView&) = default;
};
struct BackNotificationView {
  std::optional<MessageBoxView> box;
  bool end_session = false;
  std::optional<bool> privacy_mode_on;          // new session state, reported as "update_privacy_mode"
  std::optional<std::string> privacy_impl_key;  // to store in "privacy-mode-impl-key"
  std::optional<std::string> block_input_state;  // "on" / "off" for "update_block_input_state"
};
// Nothing for unknown states.
std::optional<BackNotificationView> read_back_notification(const kmr::BackNotification& n);

// ---- Message boxes ----
// The two documentation keys of the link table, both mapped to the docs
// address; any other link is dropped with "Message box ignore link <link>
// for security". A peer names a key, never an address of its own choosing.
inline constexpr std::string_view kDocsHomeKey = "veltrano docs home";
inline constexpr std::string_view kDocsX11Key = "veltrano docs x11-required";
inline constexpr std::string_view kDocsUrl = "https://veltrano.com/docs/en/";
// The address the box's link button opens, or nothing.
std::optional<std::string> message_box_link(std::string_view link);
// The type every message box a peer sends is shown with, whatever type it
// names: a peer's box never takes the form of one of this side's own
// questions (the insecure-connection question, a password prompt, a
// restart) and the UI tells it comes from the peer.
inline constexpr std::string_view kPeerMessageBoxType = "peer-message";

// ---- Version gates (controlling side) ----
kmr::Misc refresh_video_request(std::string_view peer_version, int32_t display);
kmr::Misc resolution_change_request(std::string_view peer_version, int32_t display, int32_t width, int32_t height);

// ---- Switching sides ----
inline constexpr size_t kSwitchUuidSize = 16;
bool valid_switch_uuid(const kmr_common::Bytes& uuid);
// The background server's switch-sides tables, by peer id. An entry ten or
// more whole seconds old is stale: the operations that read a table drop
// stale entries first. Each table belongs to one owner that locks it (the
// process-wide ones live with the connection state).
using SwitchUuid = std::array<uint8_t, 16>;
inline constexpr std::chrono::seconds kSwitchSidesMaxAge{9};  // stale above 9 whole seconds
bool switch_sides_stale(std::chrono::steady_clock::time_point recorded, std::chrono::steady_clock::time_point now);

// Requests this machine sent as controller; each serves one answer.
class SwitchSidesTable {
 public:
  // Replaces an older request for the peer; drops nothing.
  void remember(std::string peer_id, SwitchUuid uuid, std::chrono::steady_clock::time_point now);
  // Drops stale entries, takes the peer's entry out (whatever the result) and compares.
  bool accept(std::string_view peer_id, const kmr_common::Bytes& uuid, std::chrono::steady_clock::time_point now);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    SwitchUuid uuid;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

// Requests this machine received as controlled side; the session it starts
// back checks and then consumes its uuid through the server.
class IncomingSwitchSides {
 public:
  // False (and nothing changes) for a repeat of the recorded uuid.
  bool record(std::string peer_id, SwitchUuid uuid, std::chrono::steady_clock::time_point now);
  bool check(std::string_view peer_id, const kmr_common::Bytes& uuid, std::chrono::steady_clock::time_point now);
  bool consume(std::string_view peer_id, const kmr_common::Bytes& uuid, std::chrono::steady_clock::time_point now);

 private:
  struct Entry {
    std::chrono::steady_clock::time_point at;
    SwitchUuid uuid;
    bool used = false;
  };
  Entry* fresh_unused(std::string_view peer_id, const kmr_common::Bytes& uuid, std::chrono::steady_clock::time_point now);
  std::map<std::string, Entry, std::less<>> entries_;
};

// ---- Voice call ----
// The controlling side: one pending request at a time.
class VoiceCallCaller {
 public:
  enum class Outcome { kStarted, kRejected, kIgnored };
  kmr::Message request(int64_t now_ms);
  Outcome on_response(const kmr::VoiceCallResponse& r);

 private:
  std::optional<int64_t> pending_;
};
// The controlled side: the pending call of one connection.
class VoiceCallCallee {
 public:
  void on_request(const kmr::VoiceCallRequest& r, int64_t now_ms);
  // Nothing without a pending call ("Possible a voice call attack." is logged).
  std::optional<kmr::Message> answer(bool accepted, int64_t now_ms);

 private:
  std::optional<int64_t> pending_;
};

// ---- Dispatch of Misc members ----
// The members each side acts on; every other member is dropped unanswered.
bool controlling_dispatches(kmr::Misc::UnionCase c);

// ---- Elevation (controlling side) ----
struct ElevationBoxes {
  std::optional<MessageBoxView> show;
  std::vector<std::string> close;  // box types to close
};
// elevation_response: empty opens "wait-uac", a text opens "elevation-error".
ElevationBoxes on_elevation_response(std::string_view response);
// uac / foreground_window_elevated, with the session's keyboard permission.
ElevationBoxes on_uac(bool on, bool keyboard_permission);
ElevationBoxes on_foreground_elevated(bool on, bool keyboard_permission);

}  // namespace marivolte::protocol
