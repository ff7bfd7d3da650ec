#include "server/connection/permissions.hpp"

#include "kmr_common/config/config.hpp"
#include "protocol/peer_rules.hpp"
#include "protocol/version.hpp"

namespace marivolte::server::connection {

std::optional<protocol::ControlPermission> control_permission_of(std::string_view key) {
  for (int k = 0; k < protocol::kControlPermissionCount; ++k) {
    const auto p = static_cast<protocol::ControlPermission>(k);
    // Position 22 (remote configuration) is not a connection permission.
    if (p == protocol::ControlPermission::kRemoteConfigModification) continue;
    if (protocol::control_permission_option(p) == key) return p;
  }
  return std::nullopt;
}

bool permission(std::string_view key, std::optional<uint64_t> control, std::string_view access_mode,
                std::string_view option_value) {
  const auto p = control_permission_of(key);
  if (p && control) {
    if (auto o = protocol::control_permission_override(*control, *p)) return *o;
  }
  if (access_mode == "full") return true;
  if (access_mode == "view") return false;
  return kmr_common::config::option2bool(key, option_value);
}

bool clipboard_rule(const PermissionFlags& p, const PeerChoices& c, const OneWaySettings& w) {
  return p.clipboard && !c.disable_clipboard && p.keyboard && !c.disable_keyboard && !w.clipboard;
}

bool file_clipboard_rule(const PermissionFlags& p, const PeerChoices& c, const OneWaySettings& w) {
  return p.clipboard && !c.disable_clipboard && p.file && c.enable_file_transfer && !w.file_transfer;
}

bool mouse_cursor_rule(const PermissionFlags& p, const PeerChoices& c) {
  return (p.keyboard && !c.disable_keyboard) || c.show_remote_cursor;
}

std::vector<std::string> no_permission_services(const PermissionFlags& p, const PeerChoices& c,
                                                const OneWaySettings& w) {
  std::vector<std::string> out;
  if (!mouse_cursor_rule(p, c)) out.emplace_back("mouse_cursor");
  if (!c.show_remote_cursor) out.emplace_back("mouse_pos");
  if (!c.follow_remote_window) out.emplace_back("window_focus");
  if (!clipboard_rule(p, c, w)) out.emplace_back("clipboard");
  if (!file_clipboard_rule(p, c, w)) out.emplace_back("file-clipboard");
  if (!(p.audio && !c.disable_audio)) out.emplace_back("audio");
  return out;
}

OptionUpdatePlan plan_option_update(PeerChoices& c, const kmr::OptionMessage& o, const PermissionFlags& p,
                                    AuthorizedConnType kind, bool voice_call_active, std::string_view peer_version,
                                    const OneWaySettings& w) {
  using B = kmr::OptionMessage::BoolOption;
  OptionUpdatePlan plan;
  auto sub = [&](const char* name, bool on) { plan.subscriptions.emplace_back(name, on); };
  auto take = [](B v, bool& flag) {
    const auto b = protocol::bool_option(v);
    if (b) flag = *b;
    return b.has_value();
  };

  const auto iq = static_cast<int32_t>(o.image_quality);
  if (iq >= 2 && iq <= 4) {
    plan.image_quality = iq;
  } else if (iq == 0 && o.custom_image_quality >= 1) {
    plan.image_quality = o.custom_image_quality;
  }
  if (auto fps = protocol::accepted_fps(o.custom_fps)) plan.custom_fps = static_cast<uint32_t>(*fps);
  plan.update_decoding = o.supported_decoding.has();
  take(o.lock_after_session_end, c.lock_after_session_end);
  if (take(o.show_remote_cursor, c.show_remote_cursor)) {
    sub("mouse_cursor", mouse_cursor_rule(p, c));
    sub("mouse_pos", c.show_remote_cursor);
  }
  take(o.follow_remote_cursor, c.follow_remote_cursor);
  if (take(o.follow_remote_window, c.follow_remote_window)) sub("window_focus", c.follow_remote_window);
  if (take(o.disable_audio, c.disable_audio)) {
    const bool on = p.audio && !c.disable_audio;
    // A camera view gets audio only during a voice call.
    if (!(kind == AuthorizedConnType::kViewCamera && !voice_call_active && on)) sub("audio", on);
  }
  if (take(o.enable_file_transfer, c.enable_file_transfer)) {
    if (!c.enable_file_transfer) plan.empty_clipboard_files = true;
    sub("file-clipboard", file_clipboard_rule(p, c, w));
  }
  if (take(o.disable_clipboard, c.disable_clipboard)) sub("clipboard", clipboard_rule(p, c, w));
  if (take(o.disable_keyboard, c.disable_keyboard)) {
    sub("clipboard", clipboard_rule(p, c, w));
    sub("file-clipboard", file_clipboard_rule(p, c, w));
    sub("mouse_cursor", mouse_cursor_rule(p, c));
  }
  if (protocol::version_number(peer_version) < protocol::version_number("1.2.4") && p.keyboard) {
    if (auto v = protocol::bool_option(o.privacy_mode)) plan.privacy_mode = *v;
  }
  if (auto v = protocol::bool_option(o.block_input)) {
    using BI = OptionUpdatePlan::BlockInput;
    if (p.keyboard && p.block_input) {
      plan.block_input = *v ? BI::kBlock : BI::kUnblock;
    } else {
      plan.block_input = *v ? BI::kRefuseOn : BI::kRefuseOff;
    }
  }
  if (take(o.terminal_persistent, c.terminal_persistent)) plan.terminal_persistent = c.terminal_persistent;
  if (take(o.show_my_cursor, c.show_my_cursor)) plan.show_my_cursor = c.show_my_cursor;
  return plan;
}

}  // namespace marivolte::server::connection
