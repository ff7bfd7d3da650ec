// The LoginRequest a session sends: who we are, whom we log in to, the
// session kind and the options the peer must know from the start.
#include "client/login_request.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "client/session_interface.hpp"
#include "common/api_url.hpp"
#include "common/custom_client.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "protocol/peer_rules.hpp"
#include "protocol/session_scope.hpp"
#include "kmr_common/base/utf8.hpp"
#include "protocol/version.hpp"

namespace marivolte::client {

namespace {

using kmr_common::config::Config;
using kmr_common::config::LocalConfig;
using kmr_common::config::PeerConfig;

// A text member of the local option "user_info"; empty when anything is off.
std::string user_info_member(std::string_view member) {
  const auto j = nlohmann::json::parse(LocalConfig::get_option("user_info"), nullptr, false);
  if (!j.is_object()) return {};
  auto it = j.find(member);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

protocol::SessionKind session_kind(kmr::ConnType t) {
  switch (t) {
    case kmr::ConnType::FILE_TRANSFER: return protocol::SessionKind::kFileTransfer;
    case kmr::ConnType::PORT_FORWARD:
    case kmr::ConnType::RDP: return protocol::SessionKind::kPortForward;
    case kmr::ConnType::VIEW_CAMERA: return protocol::SessionKind::kCameraView;
    case kmr::ConnType::TERMINAL: return protocol::SessionKind::kTerminal;
    default: return protocol::SessionKind::kRemoteDesktop;
  }
}

}  // namespace

void wipe_login_secrets(kmr::LoginRequest& lr) {
  protocol::wipe_bytes(lr.password);
  protocol::wipe_bytes(lr.trusted_device_v2_token);
  if (lr.os_login.has()) {
    wipe_text(lr.os_login.mut().username);
    wipe_text(lr.os_login.mut().password);
  }
}

std::string resolve_avatar_url(std::string avatar) {
  if (!avatar.starts_with('/')) return avatar;
  std::string api = common::get_api_server(Config::get_option("api-server"), Config::get_option("custom-rendezvous-server"));
  if (api.empty()) return avatar;
  return api + avatar;
}

std::string capitalize_words(std::string_view name) {
  std::string out;
  std::string piece;
  auto flush = [&] {
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    const auto cps = common::utf8_code_points(piece);
    std::string first;
    kmr_common::append_utf8(first, cps.front());
    out += common::utf8_upper(first);
    out.append(piece, first.size(), std::string::npos);
    piece.clear();
  };
  for (char32_t cp : common::utf8_code_points(name)) {
    if (common::is_unicode_white_space(cp)) {
      flush();
    } else {
      kmr_common::append_utf8(piece, cp);
    }
  }
  flush();
  return out;
}

kmr::Message LoginConfigHandler::create_login_msg(std::string os_username, std::string os_password,
                                                  std::span<const uint8_t> login_password) const {
  kmr::LoginRequest lr;
  std::string my_id = Config::get_id();
  if (server_override) {
    lr.username = server_override->id;
    my_id += "@" + Config::get_rendezvous_server();
  } else {
    lr.username = peer_id;
  }
  lr.my_id = std::move(my_id);

  std::string avatar = common::get_builtin_setting("avatar");
  if (avatar.empty()) avatar = user_info_member("avatar");
  lr.avatar = resolve_avatar_url(std::move(avatar));

  std::string name = common::get_builtin_setting("display-name");
  if (name.empty()) name = user_info_member("display_name");
  if (name.empty()) name = user_info_member("name");
  if (name.empty()) name = common::get_active_username();
  lr.my_name = capitalize_words(name);

  lr.my_platform = std::string(protocol::kPlatformMac);
  if (!request_approval && get_option("trust-this-device") == "Y") {
    const auto hwid = common::get_hwid();
    lr.hwid = kmr_common::Bytes(hwid.data(), hwid.size());
  }
  lr.password = kmr_common::Bytes(login_password);
  lr.session_id = session_id;
  lr.version = std::string(protocol::kProgramVersion);
  if (conn_type == kmr::ConnType::TERMINAL) {
    kmr::OSLogin os;
    os.username = std::move(os_username);
    os.password = std::move(os_password);
    lr.os_login.set(std::move(os));
  }
  wipe_text(os_username);
  wipe_text(os_password);

  const auto kind = session_kind(conn_type);
  protocol::LoginOptionSettings s;
  s.image_quality = peer_config.image_quality;
  if (s.image_quality == "custom") {
    const auto fresh = PeerConfig::load(peer_id).custom_image_quality;
    if (!fresh.empty()) s.custom_quality = fresh.front();
  }
  if (auto it = peer_config.options.find("custom-fps"); it != peer_config.options.end()) s.custom_fps = it->second;
  s.rendezvous_or_direct =
      !common::or_default_setting(Config::get_option("custom-rendezvous-server")).empty() || direct_connection == true;
  s.view_only = peer_config.view_only;
  s.show_my_cursor = peer_config.show_my_cursor;
  s.show_remote_cursor = peer_config.show_remote_cursor;
  s.lock_after_session_end = peer_config.lock_after_session_end;
  s.enable_file_transfer = peer_config.enable_file_copy_paste;
  s.disable_clipboard = peer_config.disable_clipboard;
  s.follow_remote_cursor = get_toggle_option("follow-remote-cursor");
  s.follow_remote_window = get_toggle_option("follow-remote-window");
  s.disable_audio = peer_config.disable_audio;
  s.terminal_persistent = peer_config.terminal_persistent;
  if (auto o = protocol::login_options(kind, s)) {
    if (s.image_quality == "custom" && s.custom_fps) custom_fps->set(o->custom_fps);
    if (o->supported_decoding.has()) o->supported_decoding.set(supported_decoding());
    lr.option.set(std::move(*o));
  }

  switch (conn_type) {
    case kmr::ConnType::FILE_TRANSFER: {
      kmr::FileTransfer ft;
      ft.dir = get_remote_dir();
      ft.show_hidden = !get_option("remote_show_hidden").empty();
      lr.set_file_transfer(std::move(ft));
      break;
    }
    case kmr::ConnType::PORT_FORWARD:
    case kmr::ConnType::RDP: {
      kmr::PortForward pf;
      pf.host = port_forward_target.first;
      pf.port = port_forward_target.second;
      pf.multiplex = port_forward_multiplex;
      lr.set_port_forward(std::move(pf));
      break;
    }
    case kmr::ConnType::VIEW_CAMERA: lr.set_view_camera(kmr::ViewCamera()); break;
    case kmr::ConnType::TERMINAL: {
      kmr::Terminal t;
      t.service_id = get_option(terminal_admin ? "terminal-admin-service-id" : "terminal-service-id");
      lr.set_terminal(std::move(t));
      break;
    }
    default: break;
  }
  kmr::Message m;
  m.set_login_request(std::move(lr));
  return m;
}

}  // namespace marivolte::client
