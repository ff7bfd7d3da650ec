// Session: the peer's information and the reports of the loop (message
// boxes, the peer-info event, the OS login after it).
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/util.hpp"
#include "ui_session_interface/session.hpp"
#include "common/session_events.hpp"

namespace marivolte::ui_session_interface {

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::ui_session_interface"};


std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }
}  // namespace

std::optional<kmr::PeerInfo> Session::stored_peer_info() {
  std::shared_lock g(shared_.mu);
  return peer_info_;
}

std::string Session::peer_platform() {
  std::shared_lock g(shared_.mu);
  return peer_platform_;
}

std::string Session::peer_version_text() {
  std::shared_lock g(shared_.mu);
  return peer_info_ ? peer_info_->version : std::string();
}

// The local side is this machine: its picture and path rules are Linux's. Only
// what goes on the wire keeps the macOS platform text.
std::string Session::get_platform(bool is_remote) { return is_remote ? peer_platform() : std::string("Linux"); }

// ---- reports of the loop

bool Session::retry_hint(std::string_view type, std::string_view title, std::string_view text) {
  std::optional<bool> direct;
  bool received = false;
  {
    std::shared_lock g(shared_.mu);
    direct = shared_.lc.direct_connection;
    received = shared_.lc.peer_message_received;
  }
  if (type != "error" || title != "Connection Error") return false;
  if ((contains(text, "10054") || contains(text, "104")) && direct == true && !received) return true;
  const std::string t = lower(text);
  for (std::string_view w : {"offline", "not exist", "failed", "resolve", "mismatch", "manually", "restricted",
                             "incoming only"}) {
    if (contains(t, w)) return false;
  }
  if (contains(t, "handshake") && !(contains(t, "connection reset without closing handshake") &&
                                    kmr_common::config::Config::get_option("allow-websocket") == "Y")) {
    return false;
  }
  return !contains(t, "not allowed");
}

void Session::msgbox(std::string_view type, std::string_view title, std::string_view text, std::string_view link) {
  push_msgbox(type, title, text, link, false);
}

void Session::peer_words_msgbox(std::string_view type, std::string_view title, std::string_view text,
                                std::string_view link) {
  push_msgbox(type, title, text, link, true);
}

void Session::push_msgbox(std::string_view type, std::string_view title, std::string_view text, std::string_view link,
                          bool peer_text) {
  const bool retry = retry_hint(type, title, text);
  if (type == "custom-error-trusted-device") {
    ui_->push_event_json(session_events::toast, {{"type", "\"error\""},
                                   {"text", nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                                                   nlohmann::json::error_handler_t::replace)},
                                   {"dur_msec", "10000"}});
    return;
  }
  ui_->push_event(session_events::msgbox, {{"type", std::string(type)},
                             {"title", std::string(title)},
                             {"text", std::string(text)},
                             {"link", std::string(link)},
                             {"hasRetry", retry ? "true" : ""},
                             {"peer_text", peer_text ? "true" : ""}});
}

// The display objects of "peer_info" and "sync_peer_info".
std::string Session::displays_json(const kmr::PeerInfo& pi) {
  nlohmann::json displays = nlohmann::json::array();
  for (const auto& d : pi.displays) {
    nlohmann::json o = {{"x", d.x},
                        {"y", d.y},
                        {"width", d.width},
                        {"height", d.height},
                        {"cursor_embedded", d.cursor_embedded ? 1 : 0}};
    if (d.original_resolution.has()) {
      o["original_width"] = d.original_resolution.get().width;
      o["original_height"] = d.original_resolution.get().height;
    }
    if (d.scale > 0) o["scaled_width"] = static_cast<int64_t>(std::llround(d.width / d.scale));
    displays.push_back(std::move(o));
  }
  return displays.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Session::push_peer_info(const kmr::PeerInfo& pi) {
  constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
  const int64_t version = kmr_common::get_version_number(pi.version);
  nlohmann::json features = nlohmann::json::object();
  if (pi.features.has()) features["privacy_mode"] = pi.features.get().privacy_mode;
  if (version < kmr_common::get_version_number("1.2.0")) features["privacy_mode"] = false;
  nlohmann::json res = nlohmann::json::array();
  if (pi.resolutions.has()) {
    for (const auto& r : pi.resolutions.get().resolutions) res.push_back({{"width", r.width}, {"height", r.height}});
  }
  // The renderers draw per display only for peers that serve several UI sessions.
  const bool multi = version >= kmr_common::get_version_number("1.2.4");
  ui_->with_entries([&](auto& entries) {
    for (auto& [id, e] : entries) {
      if (e.renderer) e.renderer->set_multi_ui_session(multi);
    }
  });
  EventFields f{{"username", pi.username},
                {"hostname", pi.hostname},
                {"platform", pi.platform},
                {"sas_enabled", pi.sas_enabled ? "true" : "false"},
                {"version", pi.version},
                {"current_display", std::to_string(pi.current_display)},
                {"displays", displays_json(pi)},
                {"features", features.dump(-1, ' ', false, kReplace)},
                {"resolutions", res.dump(-1, ' ', false, kReplace)},
                {"platform_additions", pi.platform_additions}};
  ui_->push_event(session_events::peer_info, f);
}

void Session::handle_peer_info(const kmr::PeerInfo& in) {
  kmr::PeerInfo pi = in;
  KMR_LOG_DEBUG(logger, "handle_peer_info :{}", pi.debug_string());
  if (pi.current_display < 0 || static_cast<size_t>(pi.current_display) >= pi.displays.size()) pi.current_display = 0;
  kmr::ConnType type;
  {
    std::unique_lock g(shared_.mu);
    peer_info_ = pi;
    peer_platform_ = pi.platform;
    type = shared_.lc.conn_type;
  }
  if (kmr_common::get_version_number(pi.version) < kmr_common::get_version_number("1.1.10")) {
    ui_->push_event(session_events::permission, {{"restart", "false"}});
  }
  const bool no_sessions = !pi.windows_sessions.has() || pi.windows_sessions.get().sessions.empty();
  if (type == kmr::ConnType::FILE_TRANSFER) {
    if (pi.username.empty() && no_sessions) {
      msgbox("error", "Error", kNoConsoleUserText, "");
      return;
    }
  } else if (type == kmr::ConnType::DEFAULT_CONN || type == kmr::ConnType::VIEW_CAMERA) {
    if (pi.displays.empty()) {
      {
        std::unique_lock g(shared_.mu);
        shared_.lc.save_password_on_login(pi);
      }
      ui_->push_event(session_events::update_privacy_mode, {});
      msgbox("error", "Error", type == kmr::ConnType::VIEW_CAMERA ? "No cameras" : "No displays", "");
      return;
    }
    if (type == kmr::ConnType::DEFAULT_CONN) {
      std::optional<kmr_common::config::Resolution> custom;
      std::string os_password;
      {
        std::shared_lock g(shared_.mu);
        custom = shared_.lc.get_custom_resolution(pi.current_display);
        os_password = shared_.lc.get_auto_login_os_password();
      }
      if (custom) change_resolution(pi.current_display, custom->w, custom->h);
      if (!os_password.empty()) {
        const bool os_login = (pi.platform == "Mac OS" || pi.platform == "Windows") &&
                              kmr_common::get_version_number(pi.version) >= kmr_common::get_version_number("1.5.1");
        if (os_login) {
          send_os_login(std::move(os_password));
        } else {
          start_os_password_input(std::move(os_password));
        }
      }
    }
  }
  ui_->push_event(session_events::update_privacy_mode, {});
  {
    std::lock_guard g(audit_mu_);
    last_audit_note_.clear();
    audit_guid_.clear();
  }
  {
    std::unique_lock g(shared_.mu);
    shared_.lc.save_password_on_login(pi);
  }
  push_peer_info(pi);
  // The peer answered the login: only an ID that connected comes back in
  // the home window's field after a restart.
  kmr_common::config::LocalConfig::set_remote_id(peer_id());
  if (type != kmr::ConnType::FILE_TRANSFER && type != kmr::ConnType::PORT_FORWARD && type != kmr::ConnType::RDP &&
      type != kmr::ConnType::TERMINAL) {
    msgbox("success", "Successful", kConnectedText, "");
  }
  if (no_sessions) return;
  std::optional<uint32_t> selected;
  {
    std::shared_lock g(shared_.mu);
    selected = selected_sid_;
  }
  const auto& ws = pi.windows_sessions.get();
  if (selected && *selected == ws.current_sid) {
    send_selected_session_id(std::to_string(*selected));
  } else {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : ws.sessions) list.push_back({{"sid", s.sid}, {"name", s.name}});
    ui_->push_event(session_events::set_multiple_windows_session,
                    {{"windows_sessions", list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}});
  }
}

void Session::send_os_login(std::string password) {
  std::lock_guard g(aux_mu_);
  aux_threads_.emplace_back([this, password = std::move(password)]() mutable {
    client::activate_remote_os(*this, true, env_.sleep);
    env_.sleep(client::kPasswordDelay);
    kmr::Message m;
    m.mut_os_login().password = password;
    sodium_memzero(password.data(), password.size());
    send(std::move(m));
  });
}

void Session::start_os_password_input(std::string password) {
  std::lock_guard g(aux_mu_);
  os_password_inputs_.push_back(std::make_unique<client::OsPasswordInput>(std::move(password), *this, env_.sleep));
}

void Session::input_os_password(const std::string& password) {
  kmr::KeyEvent e;
  e.set_seq(password);
  e.press = true;
  e.mode = kmr::KeyboardMode::Legacy;
  kmr::Message m;
  m.set_key_event(e);
  send(std::move(m));
  e.set_control_key(kmr::ControlKey::Return);
  kmr::Message r;
  r.set_key_event(std::move(e));
  send(std::move(r));
}

}  // namespace marivolte::ui_session_interface
