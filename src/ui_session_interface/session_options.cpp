// Session: view settings and peer options, the session's queries.
#include <nlohmann/json.hpp>

#include "common/api_url.hpp"
#include "common/device_info.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/transport/util.hpp"
#include "protocol/input.hpp"
#include "ui_session_interface/session.hpp"
#include "common/session_events.hpp"

namespace marivolte::ui_session_interface {

using kmr_common::config::LocalConfig;
using kmr_common::config::PeerConfig;

std::optional<std::string> Session::get_ux_option(std::string_view key) {
  std::shared_lock g(shared_.mu);
  auto it = shared_.lc.peer_config.ui_ux.find(std::string(key));
  if (it == shared_.lc.peer_config.ui_ux.end()) return std::nullopt;
  return it->second;
}

void Session::set_ux_option(std::string key, std::string value) {
  std::unique_lock g(shared_.mu);
  shared_.lc.save_ui_option(std::move(key), std::move(value));
}

PeerConfig Session::peer_config() {
  std::shared_lock g(shared_.mu);
  return shared_.lc.peer_config;
}

void Session::save_field(const std::function<void(PeerConfig&)>& set) { (void)store_field(set); }

kmr_common::Status Session::store_field(const std::function<void(PeerConfig&)>& set) {
  std::unique_lock g(shared_.mu);
  auto c = PeerConfig::load(shared_.lc.peer_id);
  set(c);
  auto st = PeerConfig::store(c, shared_.lc.peer_id);
  shared_.lc.peer_config = std::move(c);
  return st;
}

void Session::set_view_style(std::string v) {
  save_field([&](PeerConfig& c) { c.view_style = std::move(v); });
}
void Session::set_scroll_style(std::string v) {
  save_field([&](PeerConfig& c) { c.scroll_style = std::move(v); });
}
void Session::set_edge_scroll_edge_thickness(int32_t v) {
  save_field([&](PeerConfig& c) { c.edge_scroll_edge_thickness = v; });
}
void Session::set_reverse_mouse_wheel(std::string v) {
  save_field([&](PeerConfig& c) { c.reverse_mouse_wheel = std::move(v); });
}
void Session::set_displays_as_individual_windows(std::string v) {
  save_field([&](PeerConfig& c) { c.displays_as_individual_windows = std::move(v); });
}
void Session::set_use_all_my_displays_for_the_remote_session(std::string v) {
  save_field([&](PeerConfig& c) { c.use_all_my_displays_for_the_remote_session = std::move(v); });
}
void Session::set_trackpad_speed(int32_t v) {
  save_field([&](PeerConfig& c) { c.trackpad_speed = v; });
}

void Session::set_image_quality(std::string_view value) {
  std::optional<kmr::Message> quality;
  {
    std::unique_lock g(shared_.mu);
    quality = shared_.lc.save_image_quality(value);
  }
  if (quality) send(std::move(*quality));
  if (value == "custom") return;
  std::shared_ptr<client::CustomFpsCell> cell;
  {
    std::shared_lock g(shared_.mu);
    cell = shared_.lc.custom_fps;
  }
  const auto fps = cell->get();
  if (!fps || *fps == 30) return;
  // Leaving the custom quality brings the peer back to 30 fps; the stored
  // "custom-fps" stays.
  kmr::Message m;
  {
    std::unique_lock g(shared_.mu);
    m = shared_.lc.set_custom_fps(30, false);
  }
  send(std::move(m));
}

void Session::set_custom_image_quality(int32_t value) {
  kmr::Message m;
  {
    std::unique_lock g(shared_.mu);
    m = shared_.lc.set_custom_image_quality(value);
  }
  send(std::move(m));
}

void Session::set_custom_fps(int32_t fps) {
  kmr::Message m;
  {
    std::unique_lock g(shared_.mu);
    m = shared_.lc.set_custom_fps(fps, true);
  }
  send(std::move(m));
}

kmr_common::Status Session::set_keyboard_mode(std::string value, const UiSessionId& id) {
  auto st = store_field([&](PeerConfig& c) { c.keyboard_mode = std::move(value); });
  // The other windows read the mode again themselves.
  ui_->push_event_json(session_events::sync_peer_option, {{"k", "\"keyboard_mode\""}, {"v", "\"\""}}, std::nullopt, {id});
  if (!st.ok()) return kmr_common::make_error("Failed to store the keyboard mode: " + st.error());
  return st;
}

bool Session::is_keyboard_mode_supported(std::string_view mode) {
  auto m = protocol::keyboard_mode_from_str(mode);
  if (!m) return false;
  int64_t version;
  std::string platform;
  {
    std::shared_lock g(shared_.mu);
    version = shared_.lc.peer_version;
    platform = peer_platform_;
  }
  return common::is_keyboard_mode_supported(*m, version, platform);
}

std::string Session::get_keyboard_mode() {
  std::string stored;
  int64_t version;
  std::string platform;
  {
    std::shared_lock g(shared_.mu);
    stored = shared_.lc.peer_config.keyboard_mode;
    version = shared_.lc.peer_version;
    platform = peer_platform_;
  }
  if (auto m = protocol::keyboard_mode_from_str(stored); m && common::is_keyboard_mode_supported(*m, version, platform)) {
    return std::string(protocol::keyboard_mode_as_str(*m));
  }
  for (auto m : {kmr::KeyboardMode::Legacy, kmr::KeyboardMode::Map, kmr::KeyboardMode::Translate,
                 kmr::KeyboardMode::Auto}) {
    if (common::is_keyboard_mode_supported(m, version, platform)) return std::string(protocol::keyboard_mode_as_str(m));
  }
  return "legacy";
}

bool Session::get_toggle_option(std::string_view name) const {
  std::shared_lock g(shared_.mu);
  return shared_.lc.get_toggle_option(name);
}

std::string Session::get_option(std::string_view key) {
  std::shared_lock g(shared_.mu);
  if (key == "remote_dir") return shared_.lc.get_remote_dir();
  return shared_.lc.get_option(key);
}

void Session::set_option(std::string key, std::string value) {
  std::unique_lock g(shared_.mu);
  if (key == "remote_dir") value = shared_.lc.save_remote_dir(value);
  shared_.lc.set_option(std::move(key), std::move(value));
}

bool Session::is_clipboard_enabled() {
  {
    std::shared_lock g(flags_mu_);
    if (!server_clipboard_enabled_ || !server_keyboard_enabled_) return false;
  }
  std::shared_lock g(shared_.mu);
  return !shared_.lc.peer_config.disable_clipboard && !shared_.lc.peer_config.view_only;
}

bool Session::is_file_clipboard_enabled() {
  std::shared_lock g(shared_.mu);
  {
    std::shared_lock f(flags_mu_);
    if (!server_keyboard_enabled_ || !server_file_transfer_enabled_) return false;
  }
  return shared_.lc.peer_config.enable_file_copy_paste && !shared_.lc.peer_config.view_only;
}

std::string Session::get_audit_server(std::string_view kind) {
  if (LocalConfig::get_option("access_token").empty()) return {};
  return common::get_audit_url(kmr_common::config::Config::get_option("api-server"),
                               kmr_common::config::Config::get_option("custom-rendezvous-server"), kind);
}

std::optional<std::string> Session::get_common(std::string_view key, std::string_view) {
  std::shared_lock g(shared_.mu);
  if (key == "login_method") return shared_.lc.request_approval ? std::string("request-approval") : std::string();
  if (key == "is_screenshot_supported") {
    return shared_.lc.peer_version >= kmr_common::get_version_number("1.4.0") ? "true" : "false";
  }
  return std::string();
}

}  // namespace marivolte::ui_session_interface
