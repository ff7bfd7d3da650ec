// The peer's stored settings during a session: options, UI options, the
// toolbar toggles, image quality and frame rate, resolutions, the remote
// directory and the OS password, and the option messages they send.
#include <charconv>
#include <nlohmann/json.hpp>

#include "client/session_interface.hpp"
#include "common/custom_client.hpp"
#include "dadodur/config_codec_options.hpp"
#include "kmr_common/config/local_config.hpp"
#include "variz/common/codec_context.hpp"
#include "variz/common/negotiation.hpp"
#include "variz/common/video_decoder.hpp"

namespace marivolte::client {

namespace {

using B = kmr::OptionMessage::BoolOption;
using kmr_common::config::PeerConfig;

B yes_no(bool on) { return on ? B::Yes : B::No; }

kmr::Message option_message(kmr::OptionMessage o) {
  kmr::Misc misc;
  misc.set_option(std::move(o));
  kmr::Message m;
  m.set_misc(std::move(misc));
  return m;
}

// The toggle names and their flags of the peer settings.
struct ToggleFlag {
  std::string_view name;
  bool PeerConfig::*flag;
};
constexpr ToggleFlag kToggleFlags[] = {
    {"show-remote-cursor", &PeerConfig::show_remote_cursor},
    {"lock-after-session-end", &PeerConfig::lock_after_session_end},
    {"terminal-persistent", &PeerConfig::terminal_persistent},
    {"privacy-mode", &PeerConfig::privacy_mode},
    {"allow_swap_key", &PeerConfig::allow_swap_key},
    {"disable-audio", &PeerConfig::disable_audio},
    {"disable-clipboard", &PeerConfig::disable_clipboard},
    {"enable-file-copy-paste", &PeerConfig::enable_file_copy_paste},
    {"show-quality-monitor", &PeerConfig::show_quality_monitor},
    {"follow-remote-cursor", &PeerConfig::follow_remote_cursor},
    {"follow-remote-window", &PeerConfig::follow_remote_window},
    {"view-only", &PeerConfig::view_only},
    {"show-my-cursor", &PeerConfig::show_my_cursor},
};

bool PeerConfig::* toggle_flag(std::string_view name) {
  for (const auto& t : kToggleFlags) {
    if (t.name == name) return t.flag;
  }
  return nullptr;
}

// The option record field a flipped toggle reports, if any.
B kmr::OptionMessage::* toggle_field(std::string_view name) {
  using O = kmr::OptionMessage;
  if (name == "show-remote-cursor") return &O::show_remote_cursor;
  if (name == "lock-after-session-end") return &O::lock_after_session_end;
  if (name == "terminal-persistent") return &O::terminal_persistent;
  if (name == "disable-audio") return &O::disable_audio;
  if (name == "disable-clipboard") return &O::disable_clipboard;
  if (name == "enable-file-copy-paste") return &O::enable_file_transfer;
  if (name == "follow-remote-cursor") return &O::follow_remote_cursor;
  if (name == "follow-remote-window") return &O::follow_remote_window;
  if (name == "show-my-cursor") return &O::show_my_cursor;
  return nullptr;
}

// "remote_dir": an object of texts, per remote user name.
nlohmann::json remote_dirs(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return nlohmann::json::object();
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return nlohmann::json::object();
  }
  return j;
}

}  // namespace

void LoginConfigHandler::store_config(PeerConfig c) {
  // The store logs its own failure; the session goes on with the new values.
  (void)PeerConfig::store(c, peer_id);
  peer_config = std::move(c);
}

std::string LoginConfigHandler::get_option(std::string_view key) const {
  auto it = peer_config.options.find(std::string(key));
  return it == peer_config.options.end() ? std::string() : it->second;
}

void LoginConfigHandler::set_option(std::string key, std::string value) {
  if (get_option(key) == value) return;
  auto c = PeerConfig::load(peer_id);
  c.options[std::move(key)] = std::move(value);
  store_config(std::move(c));
}

std::string LoginConfigHandler::get_ui_option(std::string_view key) const {
  auto it = peer_config.ui_ux.find(std::string(key));
  return it == peer_config.ui_ux.end() ? std::string() : it->second;
}

void LoginConfigHandler::save_ui_option(std::string key, std::string value) {
  auto c = PeerConfig::load(peer_id);
  if (value.empty()) {
    c.ui_ux.erase(key);
  } else {
    c.ui_ux[std::move(key)] = std::move(value);
  }
  store_config(std::move(c));
}

bool LoginConfigHandler::get_toggle_option(std::string_view name) const {
  if (auto f = toggle_flag(name)) return peer_config.*f;
  return !get_option(name).empty();
}

std::optional<kmr::Message> LoginConfigHandler::toggle_option(std::string_view name) {
  auto c = PeerConfig::load(peer_id);
  kmr::OptionMessage o;
  auto empty_clipboard_files = [&] {
    if (hooks.empty_clipboard_files) hooks.empty_clipboard_files();
  };
  if (name == "privacy-mode") {
    // The peer reports whether privacy mode really went on; the stored flag follows that, not the request.
    o.privacy_mode = c.privacy_mode ? B::No : B::Yes;
  } else if (name == "block-input" || name == "unblock-input") {
    o.block_input = name == "block-input" ? B::Yes : B::No;
    return option_message(std::move(o));
  } else if (name == "view-only") {
    c.view_only = !c.view_only;
    if (c.view_only) {
      o.disable_keyboard = B::Yes;
      o.disable_clipboard = B::Yes;
      o.show_remote_cursor = B::Yes;
      o.enable_file_transfer = B::No;
      o.lock_after_session_end = B::No;
      empty_clipboard_files();
    } else {
      o.disable_keyboard = B::No;
      o.disable_clipboard = yes_no(get_toggle_option("disable-clipboard"));
      o.show_remote_cursor = yes_no(get_toggle_option("show-remote-cursor"));
      o.enable_file_transfer = yes_no(peer_config.enable_file_copy_paste);
      o.lock_after_session_end = yes_no(peer_config.lock_after_session_end);
      if (c.show_my_cursor) {
        c.show_my_cursor = false;
        o.show_my_cursor = B::No;
      }
      if (!peer_config.enable_file_copy_paste) empty_clipboard_files();
    }
  } else if (auto f = toggle_flag(name)) {
    c.*f = !(c.*f);
    if (auto field = toggle_field(name)) o.*field = yes_no(c.*f);
    if (name == "enable-file-copy-paste" && !c.enable_file_copy_paste) empty_clipboard_files();
  } else {
    // A plain option of the cached settings, switched between "Y" and unset.
    auto plain = peer_config;
    const std::string key(name);
    if (!get_option(key).empty()) {
      plain.options.erase(key);
    } else {
      plain.options[key] = "Y";
    }
    store_config(std::move(plain));
    return std::nullopt;
  }
  store_config(std::move(c));
  return option_message(std::move(o));
}

std::optional<kmr::Message> LoginConfigHandler::save_image_quality(std::string_view name) {
  auto c = PeerConfig::load(peer_id);
  c.image_quality = std::string(name);
  store_config(std::move(c));
  kmr::OptionMessage o;
  if (name == "low") {
    o.image_quality = kmr::ImageQuality::Low;
  } else if (name == "balanced") {
    o.image_quality = kmr::ImageQuality::Balanced;
  } else if (name == "best") {
    o.image_quality = kmr::ImageQuality::Best;
  } else {
    return std::nullopt;
  }
  return option_message(std::move(o));
}

kmr::Message LoginConfigHandler::set_custom_image_quality(int32_t quality) {
  kmr::OptionMessage o;
  // The wire keeps the quality in bits 8 and up; shift as unsigned so a negative value does not overflow.
  o.custom_image_quality = static_cast<int32_t>(static_cast<uint32_t>(quality) << 8);
  auto c = PeerConfig::load(peer_id);
  c.image_quality = "custom";
  c.custom_image_quality = {quality};
  store_config(std::move(c));
  return option_message(std::move(o));
}

kmr::Message LoginConfigHandler::set_custom_fps(int32_t fps, bool save) {
  kmr::OptionMessage o;
  o.custom_fps = fps;
  if (save) {
    auto c = PeerConfig::load(peer_id);
    c.options["custom-fps"] = std::to_string(fps);
    store_config(std::move(c));
  }
  custom_fps->set(fps);
  return option_message(std::move(o));
}

std::optional<kmr_common::config::Resolution> LoginConfigHandler::get_custom_resolution(int32_t display) const {
  auto it = peer_config.custom_resolutions.find(std::to_string(display));
  if (it == peer_config.custom_resolutions.end()) return std::nullopt;
  return it->second;
}

void LoginConfigHandler::set_custom_resolution(int32_t display, std::optional<kmr_common::config::Resolution> wh) {
  auto c = PeerConfig::load(peer_id);
  if (wh) {
    c.custom_resolutions[std::to_string(display)] = *wh;
  } else {
    c.custom_resolutions.erase(std::to_string(display));
  }
  store_config(std::move(c));
}

std::string LoginConfigHandler::get_remote_dir() const {
  const auto dirs = remote_dirs(get_option("remote_dir"));
  auto it = dirs.find(peer_config.info.username);
  return it == dirs.end() ? std::string() : it->get<std::string>();
}

std::string LoginConfigHandler::save_remote_dir(std::string_view dir) const {
  auto dirs = remote_dirs(get_option("remote_dir"));
  if (dir.empty()) {
    dirs.erase(peer_config.info.username);
  } else {
    dirs[peer_config.info.username] = std::string(dir);
  }
  try {
    return dirs.dump();
  } catch (const nlohmann::json::exception&) {
    // Text that is not UTF-8 cannot be written as JSON.
    return {};
  }
}

std::string LoginConfigHandler::get_auto_login_os_password() const {
  if (common::get_builtin_setting("hide-toolbar-os-password") == "Y") return {};
  std::string pw = get_option("os-password");
  if (pw.empty() || get_option("auto-login").empty() || !peer_config.lock_after_session_end) return {};
  return pw;
}

kmr::SupportedDecoding LoginConfigHandler::supported_decoding() const {
  const bool texture = kmr_common::config::LocalConfig::get_option("use-texture-render") == "Y";
  if (hooks.supported_decodings) return hooks.supported_decodings(peer_id, texture, adapter_id, unsupported_decodings);
  // The preference is the peer's saved setting ("codec-preference", "i444"),
  // whatever store the process's codec context was given.
  const dadodur::ConfigCodecOptions settings;
  return variz::supported_decodings(peer_id, texture, adapter_id, unsupported_decodings, settings,
                                    variz::process_codec_context()->hw());
}

kmr::Message LoginConfigHandler::supported_decodings_message() const {
  kmr::OptionMessage o;
  o.supported_decoding.set(supported_decoding());
  return option_message(std::move(o));
}

}  // namespace marivolte::client
