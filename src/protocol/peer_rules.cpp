#include "protocol/peer_rules.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "kmr_common/log/log.hpp"
#include "protocol/version.hpp"

namespace marivolte::protocol {
namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::protocol::peer"};

using B = kmr::OptionMessage::BoolOption;
using Prefer = kmr::SupportedDecoding::PreferCodec;

kmr::CodecAbility vp9_and_av1() {
  kmr::CodecAbility a;
  a.vp9 = true;
  a.av1 = true;
  return a;
}

B yes_if(bool on) { return on ? B::Yes : B::NotSet; }

}  // namespace

bool has_file_clipboard(std::string_view version, std::string_view platform) {
  if (!version_at_least(version, kVersionFileClipboard)) return false;
  if (platform == kPlatformMac) return version_at_least(version, kVersionFileClipboardMac);
  return true;
}

std::string platform_additions_json(bool file_clipboard, bool camera_available) {
  nlohmann::ordered_json j;
  j["supported_privacy_mode_impl"] = nlohmann::json::array({{kPrivacyModeImpl, kPrivacyModeImplTip}});
  j["has_file_clipboard"] = file_clipboard;
  if (camera_available) j["support_view_camera"] = true;
  return j.dump();
}

kmr::Features features_for(SessionKind kind, bool privacy_mode_available) {
  kmr::Features f;
  const bool no_screen = kind == SessionKind::kFileTransfer || kind == SessionKind::kPortForward;
  f.privacy_mode = privacy_mode_available && !no_screen;
  f.terminal = !no_screen;
  f.port_forward_mux = kind == SessionKind::kPortForward;
  return f;
}

kmr::SupportedDecoding supported_decoding(const DecodingSettings& s) {
  kmr::SupportedDecoding d;
  const std::string& p = s.codec_preference;
  d.prefer = p == "vp9"    ? Prefer::VP9
             : p == "h264" ? Prefer::H264
             : p == "h265" ? Prefer::H265
             : p == "vp8"  ? Prefer::VP8
             : p == "av1"  ? Prefer::AV1
                           : Prefer::Auto;
  d.prefer_chroma = s.i444 == "Y" ? kmr::Chroma::I444 : kmr::Chroma::I420;
  d.i444.set(vp9_and_av1());
  d.ability_vp8 = 1;
  d.ability_vp9 = 1;
  d.ability_av1 = 1;
  d.ability_h264 = s.hw_h264_decoder ? 1 : 0;
  d.ability_h265 = s.hw_h265_decoder ? 1 : 0;
  for (CodecName c : s.excluded) {
    switch (c) {
      case CodecName::kVp8: d.ability_vp8 = 0; break;
      case CodecName::kVp9: d.ability_vp9 = 0; break;
      case CodecName::kAv1: d.ability_av1 = 0; break;
      case CodecName::kH264: d.ability_h264 = 0; break;
      case CodecName::kH265: d.ability_h265 = 0; break;
    }
  }
  return d;
}

std::optional<kmr::OptionMessage> login_options(SessionKind kind, const LoginOptionSettings& s) {
  kmr::OptionMessage o;
  switch (kind) {
    case SessionKind::kFileTransfer:
    case SessionKind::kPortForward: return std::nullopt;
    case SessionKind::kTerminal:
      if (!s.terminal_persistent) return std::nullopt;
      o.terminal_persistent = B::Yes;
      return o;
    case SessionKind::kRemoteDesktop:
    case SessionKind::kCameraView: break;
  }
  if (s.image_quality == "best") {
    o.image_quality = kmr::ImageQuality::Best;
  } else if (s.image_quality == "low") {
    o.image_quality = kmr::ImageQuality::Low;
  } else if (s.image_quality == "custom") {
    int32_t q = s.custom_quality.value_or(50);
    // Without a server of our own the link may be a public relay: keep it modest.
    if (!s.rendezvous_or_direct && q > 100) q = 50;
    o.custom_image_quality = q * 256;
    if (s.custom_fps) {
      int32_t fps = 30;
      const std::string& t = *s.custom_fps;
      int32_t n = 0;
      const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      if (ec == std::errc() && ptr == t.data() + t.size() && !t.empty()) fps = n;
      if (!s.rendezvous_or_direct && fps > 30) fps = 30;
      o.custom_fps = fps;
    }
  }
  if (s.view_only) {
    o.disable_keyboard = B::Yes;
    o.show_remote_cursor = B::Yes;
    o.disable_clipboard = B::Yes;
    o.show_my_cursor = yes_if(s.show_my_cursor);
  } else {
    o.show_remote_cursor = yes_if(s.show_remote_cursor);
    o.lock_after_session_end = yes_if(s.lock_after_session_end);
    o.enable_file_transfer = yes_if(s.enable_file_transfer);
    o.disable_clipboard = yes_if(s.disable_clipboard);
  }
  o.follow_remote_cursor = yes_if(s.follow_remote_cursor);
  o.follow_remote_window = yes_if(s.follow_remote_window);
  o.disable_audio = yes_if(s.disable_audio);
  o.supported_decoding.set(supported_decoding(s.decoding));
  return o;
}

std::optional<bool> bool_option(B v) {
  if (v == B::Yes) return true;
  if (v == B::No) return false;
  return std::nullopt;
}

std::optional<int32_t> accepted_fps(int32_t custom_fps) {
  if (custom_fps < 1 || custom_fps > 120) return std::nullopt;
  return custom_fps;
}

namespace login_error {
std::string too_many_for_ipv6_prefix(int prefix_bits) {
  return "Too many wrong attempts for IPv6 prefix /" + std::to_string(prefix_bits);
}
}  // namespace login_error

std::optional<std::string_view> session_permission_error(SessionKind kind, bool permitted) {
  if (permitted) return std::nullopt;
  switch (kind) {
    case SessionKind::kFileTransfer: return login_error::kNoFileTransfer;
    case SessionKind::kPortForward: return login_error::kNoTunnel;
    case SessionKind::kCameraView: return login_error::kNoCamera;
    case SessionKind::kTerminal: return login_error::kNoTerminal;
    case SessionKind::kRemoteDesktop: return std::nullopt;
  }
  return std::nullopt;
}

kmr::DisplayInfo display_info(const DisplayGeometry& g, size_t streamed_displays) {
  kmr::DisplayInfo d;
  d.x = g.x;
  d.y = g.y;
  d.scale = (g.backing_scale > 1.0 && streamed_displays <= 1) ? g.backing_scale : 1.0;
  d.width = static_cast<int32_t>(std::lround(g.width_pt * d.scale));
  d.height = static_cast<int32_t>(std::lround(g.height_pt * d.scale));
  d.name = g.name;
  d.online = g.online;
  d.cursor_embedded = false;
  if (g.before_session) {
    d.original_resolution.set(*g.before_session);
  } else {
    kmr::Resolution r;
    r.width = static_cast<int32_t>(std::lround(d.width / d.scale));
    r.height = static_cast<int32_t>(std::lround(d.height / d.scale));
    d.original_resolution.set(std::move(r));
  }
  return d;
}

std::optional<kmr::Message> RoundTripMeter::tick(int64_t now_ms, uint32_t target_bitrate_kbps) {
  if (sent_at_) return std::nullopt;
  sent_at_ = now_ms;
  kmr::TestDelay d;
  d.time = 0;
  d.from_client = false;
  d.last_delay = last_delay_;
  d.target_bitrate = target_bitrate_kbps;
  kmr::Message m;
  m.set_test_delay(std::move(d));
  return m;
}

RoundTripMeter::Reaction RoundTripMeter::on_test_delay(const kmr::TestDelay& d, int64_t now_ms) {
  Reaction r;
  if (d.from_client) {
    kmr::Message m;
    m.set_test_delay(d);
    r.echo = std::move(m);
    return r;
  }
  if (!sent_at_) return r;
  const int64_t elapsed = std::max<int64_t>(0, now_ms - *sent_at_);
  last_delay_ = static_cast<uint32_t>(std::min<int64_t>(elapsed, UINT32_MAX));
  sent_at_.reset();
  r.measured_ms = last_delay_;
  return r;
}

std::vector<kmr::Message> switch_display_messages(int32_t display, int32_t custom_width, int32_t custom_height,
                                                  bool use_texture_render) {
  std::vector<kmr::Message> out;
  kmr::Misc sw;
  kmr::SwitchDisplay& s = sw.mut_switch_display();
  s.display = display;
  s.width = custom_width;
  s.height = custom_height;
  out.emplace_back().set_misc(std::move(sw));
  if (!use_texture_render) {
    kmr::Misc cap;
    cap.mut_capture_displays().set = {display};
    out.emplace_back().set_misc(std::move(cap));
  }
  return out;
}

bool valid_display_switch(int32_t index, size_t count, bool camera) {
  if (index >= 0 && static_cast<size_t>(index) < count) return true;
  KMR_LOG_WARN(logger, "Ignore switch to invalid {} index {}, available {}", camera ? "camera" : "monitor", index,
               count);
  return false;
}

}  // namespace marivolte::protocol
