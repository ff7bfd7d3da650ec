#include "protocol/misc_rules.hpp"

#include <cstring>

#include "kmr_common/log/log.hpp"
#include "protocol/version.hpp"

namespace marivolte::protocol {
namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::protocol::misc"};

using P = kmr::BackNotification::PrivacyModeState;
using BI = kmr::BackNotification::BlockInputState;

}  // namespace

kmr::Message misc_message(kmr::Misc misc) {
  kmr::Message m;
  m.set_misc(std::move(misc));
  return m;
}

kmr::Message close_reason_message(std::string_view reason) {
  kmr::Misc misc;
  misc.set_close_reason(std::string(reason));
  return misc_message(std::move(misc));
}

kmr::Message privacy_notice_message(kmr::BackNotification::PrivacyModeState state, std::string impl_key,
                                    std::string details) {
  kmr::BackNotification n;
  n.set_privacy_mode_state(state);
  n.impl_key = std::move(impl_key);
  n.details = std::move(details);
  kmr::Misc misc;
  misc.set_back_notification(std::move(n));
  return misc_message(std::move(misc));
}

std::string controlled_close_reason(std::string_view reason) {
  return reason.empty() ? std::string(kCloseManually) : std::string(reason);
}

std::optional<std::string_view> permission_ui_name(kmr::PermissionInfo::Permission p) {
  using Perm = kmr::PermissionInfo::Permission;
  switch (p) {
    case Perm::Keyboard: return "keyboard";
    case Perm::Clipboard: return "clipboard";
    case Perm::Audio: return "audio";
    case Perm::File: return "file";
    case Perm::Restart: return "restart";
    case Perm::Recording: return "recording";
    case Perm::BlockInput: return "block_input";
    case Perm::PrivacyMode: return "privacy_mode";
  }
  return std::nullopt;
}

std::optional<BackNotificationView> read_back_notification(const kmr::BackNotification& n) {
  BackNotificationView v;
  auto box = [](std::string type, std::string title, std::string text) {
    return MessageBoxView{std::move(type), std::move(title), std::move(text)};
  };
  if (n.has_privacy_mode_state()) {
    const std::string pm = "Privacy mode";
    switch (n.privacy_mode_state()) {
      case P::PrvOnByOther:
        v.box = box("error", "Connecting...", "Someone turns on privacy mode, exit");
        v.end_session = true;
        return v;
      case P::PrvNotSupported: v.box = box("custom-error", pm, "Unsupported"); break;
      case P::PrvOnSucceeded:
        v.box = box("custom-nocancel", pm, "Enter privacy mode");
        v.privacy_impl_key = n.impl_key.empty() ? std::string("privacy_mode_impl_mag") : n.impl_key;
        break;
      case P::PrvOnFailedDenied: v.box = box("custom-error", pm, "Peer denied"); break;
      case P::PrvOnFailedPlugin:
      case P::PrvOnFailed: v.box = box("custom-error", pm, n.details.empty() ? "Failed" : n.details); break;
      case P::PrvOffSucceeded: v.box = box("custom-nocancel", pm, "Exit privacy mode"); break;
      case P::PrvOffByPeer: v.box = box("custom-error", pm, "Peer exit"); break;
      case P::PrvOffFailed:
        // The session's privacy-mode state stays as it was.
        v.box = box("custom-error", pm, n.details.empty() ? "Failed to turn off" : n.details);
        return v;
      case P::PrvOffUnknown: v.box = box("custom-error", pm, "Turned off"); break;
      default: return std::nullopt;
    }
    v.privacy_mode_on = n.privacy_mode_state() == P::PrvOnSucceeded;
    return v;
  }
  if (n.has_block_input_state()) {
    switch (n.block_input_state()) {
      case BI::BlkOnSucceeded: v.block_input_state = "on"; return v;
      case BI::BlkOffSucceeded: v.block_input_state = "off"; return v;
      case BI::BlkOnFailed:
        v.box = box("custom-error", "Block user input", n.details.empty() ? "Failed" : n.details);
        return v;
      case BI::BlkOffFailed:
        v.box = box("custom-error", "Unblock user input", n.details.empty() ? "Failed" : n.details);
        return v;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> message_box_link(std::string_view link) {
  if (link.empty()) return std::nullopt;
  if (link == kDocsHomeKey || link == kDocsX11Key) return std::string(kDocsUrl);
  KMR_LOG_WARN(logger, "Message box ignore link {} for security", link);
  return std::nullopt;
}

kmr::Misc refresh_video_request(std::string_view peer_version, int32_t display) {
  kmr::Misc m;
  if (version_below(peer_version, kVersionPerDisplayRequests)) {
    m.set_refresh_video(true);
  } else {
    m.set_refresh_video_display(display);
  }
  return m;
}

kmr::Misc resolution_change_request(std::string_view peer_version, int32_t display, int32_t width, int32_t height) {
  kmr::Resolution r;
  r.width = width;
  r.height = height;
  kmr::Misc m;
  if (version_below(peer_version, kVersionPerDisplayRequests)) {
    m.set_change_resolution(std::move(r));
  } else {
    kmr::DisplayResolution d;
    d.display = display;
    d.resolution.set(std::move(r));
    m.set_change_display_resolution(std::move(d));
  }
  return m;
}

bool valid_switch_uuid(const kmr_common::Bytes& uuid) { return uuid.size() == kSwitchUuidSize; }

namespace {
bool same_uuid(const SwitchUuid& a, const kmr_common::Bytes& b) {
  return b.size() == a.size() && std::memcmp(b.data(), a.data(), a.size()) == 0;
}
template <class Map>
void drop_stale(Map& m, std::chrono::steady_clock::time_point now) {
  std::erase_if(m, [&](const auto& kv) { return switch_sides_stale(kv.second.at, now); });
}
}  // namespace

bool switch_sides_stale(std::chrono::steady_clock::time_point recorded, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - recorded) > kSwitchSidesMaxAge;
}

void SwitchSidesTable::remember(std::string peer_id, SwitchUuid uuid, std::chrono::steady_clock::time_point now) {
  entries_[std::move(peer_id)] = Entry{now, uuid};
}

bool SwitchSidesTable::accept(std::string_view peer_id, const kmr_common::Bytes& uuid,
                              std::chrono::steady_clock::time_point now) {
  drop_stale(entries_, now);
  auto it = entries_.find(peer_id);
  if (it == entries_.end()) return false;
  const SwitchUuid want = it->second.uuid;
  entries_.erase(it);  // each UUID serves at most once
  return valid_switch_uuid(uuid) && same_uuid(want, uuid);
}

bool IncomingSwitchSides::record(std::string peer_id, SwitchUuid uuid, std::chrono::steady_clock::time_point now) {
  drop_stale(entries_, now);
  auto it = entries_.find(peer_id);
  if (it != entries_.end() && it->second.uuid == uuid) return false;
  entries_[std::move(peer_id)] = Entry{now, uuid, false};
  return true;
}

IncomingSwitchSides::Entry* IncomingSwitchSides::fresh_unused(std::string_view peer_id, const kmr_common::Bytes& uuid,
                                                              std::chrono::steady_clock::time_point now) {
  drop_stale(entries_, now);
  auto it = entries_.find(peer_id);
  if (it == entries_.end() || it->second.used || !same_uuid(it->second.uuid, uuid)) return nullptr;
  return &it->second;
}

bool IncomingSwitchSides::check(std::string_view peer_id, const kmr_common::Bytes& uuid,
                                std::chrono::steady_clock::time_point now) {
  return fresh_unused(peer_id, uuid, now) != nullptr;
}

bool IncomingSwitchSides::consume(std::string_view peer_id, const kmr_common::Bytes& uuid,
                                  std::chrono::steady_clock::time_point now) {
  auto* e = fresh_unused(peer_id, uuid, now);
  if (!e) return false;
  e->used = true;
  return true;
}

kmr::Message VoiceCallCaller::request(int64_t now_ms) {
  kmr::VoiceCallRequest r;
  r.req_timestamp = now_ms < 0 ? 0 : now_ms;
  r.is_connect = true;
  pending_ = r.req_timestamp;
  kmr::Message m;
  m.set_voice_call_request(std::move(r));
  return m;
}

VoiceCallCaller::Outcome VoiceCallCaller::on_response(const kmr::VoiceCallResponse& r) {
  const std::optional<int64_t> pending = pending_;
  pending_.reset();  // cleared in every case
  if (!pending || *pending != r.req_timestamp) return Outcome::kIgnored;
  return r.accepted ? Outcome::kStarted : Outcome::kRejected;
}

void VoiceCallCallee::on_request(const kmr::VoiceCallRequest& r, int64_t now_ms) {
  if (!r.is_connect) {
    pending_.reset();
    return;
  }
  pending_ = r.req_timestamp == 0 ? now_ms : r.req_timestamp;
}

std::optional<kmr::Message> VoiceCallCallee::answer(bool accepted, int64_t now_ms) {
  if (!pending_) {
    KMR_LOG_WARN(logger, "Possible a voice call attack.");
    return std::nullopt;
  }
  kmr::VoiceCallResponse r;
  r.accepted = accepted;
  r.req_timestamp = *pending_;
  r.ack_timestamp = now_ms < 0 ? 0 : now_ms;
  pending_.reset();
  kmr::Message m;
  m.set_voice_call_response(std::move(r));
  return m;
}

bool controlling_dispatches(kmr::Misc::UnionCase c) {
  using MC = kmr::Misc::UnionCase;
  switch (c) {
    case MC::kChatMessage:
    case MC::kSwitchDisplay:
    case MC::kPermissionInfo:
    case MC::kAudioFormat:
    case MC::kCloseReason:
    case MC::kBackNotification:
    case MC::kUac:
    case MC::kForegroundWindowElevated:
    case MC::kElevationResponse:
    case MC::kPortableServiceRunning:
    case MC::kSwitchBack:
    case MC::kSupportedEncoding:
    case MC::kFollowCurrentDisplay: return true;
    default: return false;
  }
}

ElevationBoxes on_elevation_response(std::string_view response) {
  ElevationBoxes b;
  if (response.empty()) {
    b.show = MessageBoxView{"wait-uac", "", ""};
  } else {
    b.close = {"wait-uac"};
    b.show = MessageBoxView{"elevation-error", "Elevation Error", std::string(response)};
  }
  return b;
}

namespace {

// The prompt `type` while the peer waits on an elevation it may answer (with
// keyboard permission); otherwise the prompt and what followed it close.
ElevationBoxes elevation_prompt(std::string_view type, std::string_view text, bool on, bool keyboard_permission) {
  ElevationBoxes b;
  if (on && keyboard_permission) {
    b.show = MessageBoxView{std::string(type), "Prompt", std::string(text)};
  } else {
    b.close = {std::string(type), "wait-uac", "elevation-error"};
  }
  return b;
}

}  // namespace

ElevationBoxes on_uac(bool on, bool keyboard_permission) {
  return elevation_prompt("on-uac", "Please wait for confirmation of UAC...", on, keyboard_permission);
}

ElevationBoxes on_foreground_elevated(bool on, bool keyboard_permission) {
  return elevation_prompt("on-foreground-elevated", "elevated_foreground_window_tip", on, keyboard_permission);
}

}  // namespace marivolte::protocol
