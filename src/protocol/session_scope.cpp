#include "protocol/session_scope.hpp"

#include "kmr_common/log/log.hpp"

namespace marivolte::protocol {
namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::protocol::session_scope"};

using C = kmr::Message::UnionCase;
using MC = kmr::Misc::UnionCase;
using B = kmr::OptionMessage::BoolOption;

// The option fields, one bit each, so an allowance is a mask.
enum OptionBit : uint32_t {
  kImageQuality = 1u << 0,
  kLockAfterSessionEnd = 1u << 1,
  kShowRemoteCursor = 1u << 2,
  kPrivacyMode = 1u << 3,
  kBlockInput = 1u << 4,
  kCustomImageQuality = 1u << 5,
  kDisableAudio = 1u << 6,
  kDisableClipboard = 1u << 7,
  kEnableFileTransfer = 1u << 8,
  kSupportedDecoding = 1u << 9,
  kCustomFps = 1u << 10,
  kDisableKeyboard = 1u << 11,
  kFollowRemoteCursor = 1u << 12,
  kFollowRemoteWindow = 1u << 13,
  kDisableCamera = 1u << 14,
  kTerminalPersistent = 1u << 15,
  kShowMyCursor = 1u << 16,
};

uint32_t option_bits(const kmr::OptionMessage& o) {
  uint32_t bits = 0;
  auto b = [&](B v, OptionBit bit) {
    if (v != B::NotSet) bits |= bit;
  };
  if (o.image_quality != kmr::ImageQuality::NotSet) bits |= kImageQuality;
  b(o.lock_after_session_end, kLockAfterSessionEnd);
  b(o.show_remote_cursor, kShowRemoteCursor);
  b(o.privacy_mode, kPrivacyMode);
  b(o.block_input, kBlockInput);
  if (o.custom_image_quality != 0) bits |= kCustomImageQuality;
  b(o.disable_audio, kDisableAudio);
  b(o.disable_clipboard, kDisableClipboard);
  b(o.enable_file_transfer, kEnableFileTransfer);
  if (o.supported_decoding.has()) bits |= kSupportedDecoding;
  if (o.custom_fps != 0) bits |= kCustomFps;
  b(o.disable_keyboard, kDisableKeyboard);
  b(o.follow_remote_cursor, kFollowRemoteCursor);
  b(o.follow_remote_window, kFollowRemoteWindow);
  b(o.disable_camera, kDisableCamera);
  b(o.terminal_persistent, kTerminalPersistent);
  b(o.show_my_cursor, kShowMyCursor);
  return bits;
}

// Accepted in every recorded kind.
bool common_scope(const kmr::Message& msg) {
  if (msg.union_case() == C::kTestDelay) return true;
  if (msg.union_case() != C::kMisc) return false;
  const kmr::Misc& m = msg.misc();
  switch (m.union_case()) {
    case MC::kCloseReason:
    case MC::kRefreshVideo:
    case MC::kRefreshVideoDisplay: return true;
    case MC::kOption: return option_bits(m.option()) == kSupportedDecoding;
    default: return false;
  }
}

bool camera_misc(const kmr::Misc& m) {
  switch (m.union_case()) {
    case MC::kChatMessage:
    case MC::kSwitchDisplay:
    case MC::kAudioFormat:
    case MC::kRefreshVideo:
    case MC::kVideoReceived:
    case MC::kChangeResolution:
    case MC::kClientRecordStatus:
    case MC::kCaptureDisplays:
    case MC::kRefreshVideoDisplay:
    case MC::kToggleVirtualDisplay:
    case MC::kTogglePrivacyMode:
    case MC::kChangeDisplayResolution:
    case MC::kMessageQuery: return true;
    case MC::kOption: return !filter_view_camera_option(m.option()).dropped;
    default: return false;
  }
}

}  // namespace

SessionKind session_kind_of(const kmr::LoginRequest& request) {
  using LC = kmr::LoginRequest::UnionCase;
  switch (request.union_case()) {
    case LC::kFileTransfer: return SessionKind::kFileTransfer;
    case LC::kPortForward: return SessionKind::kPortForward;
    case LC::kViewCamera: return SessionKind::kCameraView;
    case LC::kTerminal: return SessionKind::kTerminal;
    default: return SessionKind::kRemoteDesktop;
  }
}

std::string_view message_member_name(const kmr::Message& msg) {
  switch (msg.union_case()) {
    case C::kNone: return "";
    case C::kSignedId: return "signed_id";
    case C::kPublicKey: return "public_key";
    case C::kTestDelay: return "test_delay";
    case C::kVideoFrame: return "video_frame";
    case C::kLoginRequest: return "login_request";
    case C::kLoginResponse: return "login_response";
    case C::kHash: return "hash";
    case C::kMouseEvent: return "mouse_event";
    case C::kAudioFrame: return "audio_frame";
    case C::kCursorData: return "cursor_data";
    case C::kCursorPosition: return "cursor_position";
    case C::kCursorId: return "cursor_id";
    case C::kKeyEvent: return "key_event";
    case C::kClipboard: return "clipboard";
    case C::kFileAction: return "file_action";
    case C::kFileResponse: return "file_response";
    case C::kMisc: return "misc";
    case C::kCliprdr: return "cliprdr";
    case C::kMessageBox: return "message_box";
    case C::kSwitchSidesResponse: return "switch_sides_response";
    case C::kVoiceCallRequest: return "voice_call_request";
    case C::kVoiceCallResponse: return "voice_call_response";
    case C::kPeerInfo: return "peer_info";
    case C::kPointerDeviceEvent: return "pointer_device_event";
    case C::kAuth2fa: return "auth_2fa";
    case C::kMultiClipboards: return "multi_clipboards";
    case C::kScreenshotRequest: return "screenshot_request";
    case C::kScreenshotResponse: return "screenshot_response";
    case C::kTerminalAction: return "terminal_action";
    case C::kTerminalResponse: return "terminal_response";
    case C::kPortForwardChannel: return "port_forward_channel";
    case C::kOsLogin: return "os_login";
  }
  return "unknown";
}

std::string_view on_close_reason_received(std::string_view text) {
  KMR_LOG_INFO(logger, "receive close reason: {}", text);
  return kPeerCloseReason;
}

bool controlling_accepts(const kmr::Message& msg, ControllingLoop loop) {
  const C c = msg.union_case();
  switch (loop) {
    case ControllingLoop::kKeyExchange: return c == C::kSignedId;
    case ControllingLoop::kPortForward: return c == C::kPortForwardChannel;
    case ControllingLoop::kSession: break;
  }
  switch (c) {
    case C::kTestDelay:
    case C::kVideoFrame:
    case C::kLoginResponse:
    case C::kHash:
    case C::kAudioFrame:
    case C::kCursorData:
    case C::kCursorPosition:
    case C::kCursorId:
    case C::kClipboard:
    case C::kFileAction:
    case C::kFileResponse:
    case C::kMisc:
    case C::kCliprdr:
    case C::kMessageBox:
    case C::kVoiceCallRequest:
    case C::kVoiceCallResponse:
    case C::kPeerInfo:
    case C::kMultiClipboards:
    case C::kScreenshotResponse:
    case C::kTerminalResponse: return true;
    default: return false;
  }
}

namespace {
constexpr std::string_view kLoginOptionName = "login.option";

bool bool_option_in(B v, int32_t max) { return static_cast<int32_t>(v) >= 0 && static_cast<int32_t>(v) <= max; }

FilteredOption present_if_set(kmr::OptionMessage out, bool dropped) {
  FilteredOption f;
  if (option_bits(out) != 0) f.option = std::move(out);
  if (dropped) f.dropped = kLoginOptionName;
  return f;
}
}  // namespace

FilteredOption filter_view_camera_option(const kmr::OptionMessage& o) {
  kmr::OptionMessage out;
  switch (o.image_quality) {
    case kmr::ImageQuality::NotSet:
    case kmr::ImageQuality::Low:
    case kmr::ImageQuality::Balanced:
    case kmr::ImageQuality::Best: out.image_quality = o.image_quality; break;
  }
  if (o.custom_image_quality >= 0) out.custom_image_quality = o.custom_image_quality;
  if (o.custom_fps >= 0) out.custom_fps = o.custom_fps;
  if (o.supported_decoding.has()) out.supported_decoding = o.supported_decoding;
  if (bool_option_in(o.disable_audio, 2)) out.disable_audio = o.disable_audio;
  constexpr uint32_t kRefused = kLockAfterSessionEnd | kShowRemoteCursor | kPrivacyMode | kBlockInput |
                                kDisableClipboard | kEnableFileTransfer | kDisableKeyboard | kFollowRemoteCursor |
                                kFollowRemoteWindow | kDisableCamera | kTerminalPersistent | kShowMyCursor;
  return present_if_set(std::move(out), (option_bits(o) & kRefused) != 0);
}

FilteredOption filter_terminal_option(const kmr::OptionMessage& o) {
  kmr::OptionMessage out;
  const bool in_range = bool_option_in(o.terminal_persistent, 2);
  if (in_range) out.terminal_persistent = o.terminal_persistent;
  const bool others = (option_bits(o) & ~uint32_t{kTerminalPersistent}) != 0;
  return present_if_set(std::move(out), others || !in_range);
}

FilteredOption filter_login_option(SessionKind kind, const kmr::OptionMessage& o) {
  switch (kind) {
    case SessionKind::kRemoteDesktop: return {o, std::nullopt};
    case SessionKind::kCameraView: return filter_view_camera_option(o);
    case SessionKind::kTerminal: return filter_terminal_option(o);
    case SessionKind::kFileTransfer:
    case SessionKind::kPortForward: break;
  }
  FilteredOption f;
  if (option_bits(o) != 0) f.dropped = kLoginOptionName;
  return f;
}

std::optional<FilteredOption> filter_option_for_scope(SessionKind kind, const kmr::OptionMessage& o) {
  if (kind == SessionKind::kCameraView) return filter_view_camera_option(o);
  if (kind == SessionKind::kTerminal) return filter_terminal_option(o);
  return std::nullopt;
}

namespace {

// Within the recorded kind's scope (the three always-accepted members aside).
bool kind_scope(SessionKind kind, const kmr::Message& msg) {
  const C c = msg.union_case();
  if (kind == SessionKind::kRemoteDesktop) return true;
  if (c == C::kNone) return false;
  if (common_scope(msg)) return true;
  switch (kind) {
    case SessionKind::kRemoteDesktop: return true;
    case SessionKind::kFileTransfer:
      return c == C::kFileAction || c == C::kFileResponse || c == C::kClipboard || c == C::kMultiClipboards;
    case SessionKind::kCameraView:
      switch (c) {
        case C::kMouseEvent:
        case C::kAudioFrame:
        case C::kKeyEvent:
        case C::kClipboard:
        case C::kMultiClipboards:
        case C::kVoiceCallRequest:
        case C::kVoiceCallResponse:
        case C::kPointerDeviceEvent:
        case C::kScreenshotRequest: return true;
        case C::kMisc: return camera_misc(msg.misc());
        default: return false;
      }
    case SessionKind::kTerminal:
      if (c == C::kTerminalAction || c == C::kClipboard || c == C::kMultiClipboards) return true;
      if (c == C::kMisc) {
        const kmr::Misc& m = msg.misc();
        if (m.has_chat_message()) return true;
        if (m.has_option()) return !filter_terminal_option(m.option()).dropped;
      }
      return false;
    case SessionKind::kPortForward: return c == C::kPortForwardChannel;
  }
  return false;
}

std::string_view misc_scope_name(const kmr::Misc& m) {
  switch (m.union_case()) {
    case MC::kNone: return "misc.empty";
    case MC::kChatMessage: return "misc.chat_message";
    case MC::kSwitchDisplay: return "misc.switch_display";
    case MC::kOption: return "misc.option";
    case MC::kAudioFormat: return "misc.audio_format";
    case MC::kSwitchSidesRequest: return "misc.switch_sides_request";
    case MC::kChangeResolution: return "misc.change_resolution";
    case MC::kClientRecordStatus: return "misc.client_record_status";
    case MC::kCaptureDisplays: return "misc.capture_displays";
    case MC::kToggleVirtualDisplay: return "misc.toggle_virtual_display";
    case MC::kTogglePrivacyMode: return "misc.toggle_privacy_mode";
    case MC::kSelectedSid: return "misc.selected_sid";
    case MC::kChangeDisplayResolution: return "misc.change_display_resolution";
    case MC::kMessageQuery: return "misc.message_query";
    case MC::kFollowCurrentDisplay: return "misc.follow_current_display";
    default: return "misc.other";
  }
}

std::string_view scope_name(const kmr::Message& msg) {
  switch (msg.union_case()) {
    case C::kNone: return "empty";
    case C::kMisc: return misc_scope_name(msg.misc());
    case C::kMouseEvent:
    case C::kAudioFrame:
    case C::kKeyEvent:
    case C::kClipboard:
    case C::kFileAction:
    case C::kFileResponse:
    case C::kVoiceCallRequest:
    case C::kVoiceCallResponse:
    case C::kPointerDeviceEvent:
    case C::kMultiClipboards:
    case C::kScreenshotRequest:
    case C::kScreenshotResponse:
    case C::kTerminalAction:
    case C::kTerminalResponse:
    case C::kPortForwardChannel:
    case C::kOsLogin: return message_member_name(msg);
    default: return "message.other";
  }
}

}  // namespace

std::string_view scope_kind_word(std::optional<SessionKind> kind) {
  if (!kind) return "unknown";
  switch (*kind) {
    case SessionKind::kRemoteDesktop: return "remote";
    case SessionKind::kFileTransfer: return "file_transfer";
    case SessionKind::kPortForward: return "port_forward";
    case SessionKind::kCameraView: return "view_camera";
    case SessionKind::kTerminal: return "terminal";
  }
  return "unknown";
}

std::optional<std::string_view> out_of_scope_message_name(std::optional<SessionKind> kind, const kmr::Message& msg) {
  const C c = msg.union_case();
  // Accepted in every state, the unknown kind included.
  if (c == C::kTestDelay || c == C::kLoginRequest || (c == C::kMisc && msg.misc().has_close_reason())) {
    return std::nullopt;
  }
  if (!kind) return std::string_view("session.auth_type");
  if (kind_scope(*kind, msg)) return std::nullopt;
  return scope_name(msg);
}


ScopeVerdict ScopeGuard::check(const kmr::Message& msg, const ScopePolicy& policy) {
  ScopeVerdict v;
  const auto name = out_of_scope_message_name(kind_, msg);
  if (!name) return v;
  v.handle = false;
  const std::string_view kind = scope_kind_word(kind_);
  if (reported_.insert(std::string(*name)).second) {
    KMR_LOG_WARN(logger, "Received out-of-scope message in {} session: {}", kind, *name);
    v.raise_alarm = policy.alarm;
  } else {
    KMR_LOG_DEBUG(logger, "Received repeated out-of-scope message in {} session: {}", kind, *name);
  }
  v.close = policy.close;
  v.name = std::string(*name);
  return v;
}

}  // namespace marivolte::protocol
