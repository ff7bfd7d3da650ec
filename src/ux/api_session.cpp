// Bodies of the session functions: input, toggles, queries and one-line
// requests. Each finds its Session by the UI session id and answers the
// function's default when none holds it.
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "clipboard/process_clipboard.hpp"
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/config/local_config.hpp"
#include "keyboard/grab.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/util.hpp"
#include "protocol/misc_rules.hpp"
#include "ui_session_interface/session.hpp"
#include "ux/bridge.hpp"
#include "ux/key_names.hpp"
#include "vorix/keys/key_table.hpp"
#include "ux/mouse.hpp"
#include "ux/session_calls.hpp"
#include "ux_ffi/bridge_api.hpp"

namespace marivolte::ux::api {

static const kmr_common::log::Logger logger{"vuzadozedid::ux_ffi"};

using kmr_common::Result;
using kmr_common::Status;
using SessionCommand = client::SessionCommand;

namespace {

using protocol::misc_message;

void wipe(std::string& s) { sodium_memzero(s.data(), s.size()); }

// A Unicode scalar of exactly one character, or none.
std::optional<uint32_t> single_char(std::string_view s) {
  size_t end = 0;
  if (s.empty()) return std::nullopt;
  const auto c = kmr_common::next_scalar(s, end);
  if (!c || end != s.size()) return std::nullopt;
  return static_cast<uint32_t>(*c);
}

}  // namespace

// ---- input

Status session_send_mouse(ux_ffi::SessionIdArg session_id, std::string msg) {
  send_mouse_message(msg, [&] { return find_session_by_id(session_id); }, process_keyboard(), process_grab());
  return {};
}

Status session_handle_ux_key_event(ux_ffi::SessionIdArg session_id, std::string character, int32_t usb_hid,
                                   int32_t lock_modes, bool down_or_up) {
  // Which key, never what it types: a typed line may be a password.
  KMR_LOG_DEBUG(logger, "window key event: 0x{:x} {}", usb_hid, down_or_up ? "down" : "up");
  return with_session(session_id, [&](Session& s) {
    if (character == "ux_key") {
      s.send_key_down_up(usb_hid, down_or_up);
      return;
    }
    keyboard::LocalKeyEvent e;
    e.kind = down_or_up ? keyboard::EventKind::kPress : keyboard::EventKind::kRelease;
    e.usb_hid = static_cast<uint32_t>(usb_hid);
    for (const auto& row : vorix::key_rows()) {
      if (usb_hid > 0 && row.hid == usb_hid) {
        e.key = row.key;
        e.platform_code = row.mac;
        e.position_code = row.mac;
        break;
      }
    }
    if (!character.empty()) e.text = keyboard::KeyText{kmr_common::utf16_of(character), character, false};
    e.time = std::chrono::system_clock::now();
    s.handle_ux_key_event(process_keyboard(), process_shortcuts(), session_id, e, static_cast<uint32_t>(lock_modes));
  });
}

Status session_handle_ux_raw_key_event(ux_ffi::SessionIdArg session_id, std::string name, int32_t platform_code,
                                       int32_t position_code, int32_t lock_modes, bool down_or_up) {
  return with_session(session_id, [&](Session& s) {
    if (name == "ux_key") {
      s.send_key_down_up(platform_code, down_or_up);
      return;
    }
    if (platform_code < 0 || position_code < 0) return;
    keyboard::LocalKeyEvent e;
    e.kind = down_or_up ? keyboard::EventKind::kPress : keyboard::EventKind::kRelease;
    e.key = keyboard::local_key_of_mac(static_cast<uint32_t>(position_code) & 0xFFFF);
    e.platform_code = static_cast<uint32_t>(platform_code);
    e.position_code = static_cast<uint32_t>(position_code) & 0xFFFF;
    e.time = std::chrono::system_clock::now();
    s.handle_ux_key_event(process_keyboard(), process_shortcuts(), session_id, e, static_cast<uint32_t>(lock_modes));
  });
}

Status session_input_key(ux_ffi::SessionIdArg session_id, std::string name, bool down, bool press, bool alt,
                         bool ctrl, bool shift, bool command) {
  return with_session(session_id, [&](Session& s) {
    std::optional<std::variant<kmr::ControlKey, uint32_t>> key;
    if (auto c = single_char(name)) {
      key = *c;
    } else if (auto k = key_of_name(name)) {
      key = *k;
    }
    if (key) s.input_key(*key, down, press, alt, ctrl, shift, command);
  });
}

Status session_input_string(ux_ffi::SessionIdArg session_id, std::string value) {
  return with_session(session_id, [&](Session& s) {
    kmr::KeyEvent e;
    e.set_seq(value);
    kmr::Message m;
    m.set_key_event(std::move(e));
    s.send(std::move(m));
  });
}

Status session_enter_or_leave(ux_ffi::SessionIdArg session_id, bool enter) {
  return with_session(session_id, [&](Session& s) {
    if (enter) ux::store_cur_session_id(session_id);
    process_grab().update_grab_owner(enter ? keyboard::GrabRequest::kRun : keyboard::GrabRequest::kWait,
                                     s.get_keyboard_mode(), session_id);
  });
}

// ---- toggles and options

Status session_toggle_option(ux_ffi::SessionIdArg session_id, std::string value) {
  auto s = find_session_by_id(session_id);
  if (!s) return {};
  KMR_LOG_WARN(logger, "toggle option {}", value);
  std::optional<kmr::Message> msg;
  {
    auto& sh = s->login_config();
    std::unique_lock g(sh.mu);
    msg = sh.lc.toggle_option(value);
  }
  if (msg) s->send(std::move(*msg));
  if (value == "view-only" && s->get_toggle_option("view-only") &&
      keyboard::read_input_source(kmr_common::config::get_local_ux_option("input-source")) !=
          keyboard::kInputSourceHook) {
    // Keys held when the view went read-only would never be released.
    (void)process_keyboard().take_keys_down();
    process_shortcuts().forget_pending_releases();
    process_shortcuts().forget_session(session_id);
  }
  push_sync_peer_option(*s, session_id, value);
  s.reset();
  if (value == "view-only" || value == "disable-clipboard") {
    ui_session_interface::any_session_enables_clipboard(registry());
  }
  if (value == "view-only" || value == "enable-file-copy-paste") {
    ui_session_interface::any_session_enables_file_clipboard(registry());
  }
  return {};
}

Status session_toggle_privacy_mode(ux_ffi::SessionIdArg session_id, std::string impl_key, bool on) {
  return with_session(session_id, [&](Session& s) {
    kmr::Misc misc;
    auto& t = misc.mut_toggle_privacy_mode();
    t.impl_key = impl_key;
    t.on = on;
    s.send(misc_message(std::move(misc)));
  });
}

Result<std::optional<bool>> session_get_toggle_option(ux_ffi::SessionIdArg session_id, std::string arg) {
  auto s = find_session_by_id(session_id);
  if (!s) return std::optional<bool>();
  return std::optional<bool>(s->get_toggle_option(arg));
}

Result<bool> session_get_toggle_option_sync(ux_ffi::SessionIdArg session_id, std::string arg) {
  auto s = find_session_by_id(session_id);
  return s && s->get_toggle_option(arg);
}

Result<std::optional<std::string>> session_get_option(ux_ffi::SessionIdArg session_id, std::string arg) {
  auto s = find_session_by_id(session_id);
  if (!s) return std::optional<std::string>();
  return std::optional<std::string>(s->get_option(arg));
}

Result<std::string> session_get_peer_option(ux_ffi::SessionIdArg session_id, std::string name) {
  auto s = find_session_by_id(session_id);
  return s ? s->get_option(name) : std::string();
}

Status session_peer_option(ux_ffi::SessionIdArg session_id, std::string name, std::string value) {
  return with_session(session_id, [&](Session& s) { s.set_option(name, value); });
}

Result<std::optional<std::string>> session_get_keyboard_mode(ux_ffi::SessionIdArg session_id) {
  auto s = find_session_by_id(session_id);
  if (!s) return std::optional<std::string>();
  return std::optional<std::string>(s->get_keyboard_mode());
}

Result<std::string> session_get_platform(ux_ffi::SessionIdArg session_id, bool is_remote) {
  auto s = find_session_by_id(session_id);
  return s ? s->get_platform(is_remote) : std::string();
}

Result<std::optional<std::string>> session_get_common_sync(ux_ffi::SessionIdArg session_id, std::string key,
                                                           std::string param) {
  auto s = find_session_by_id(session_id);
  if (!s) return std::optional<std::string>();
  if (key == "is_screenshot_supported") {
    auto pi = s->stored_peer_info();
    const bool yes = pi && kmr_common::get_version_number(pi->version) >= kmr_common::get_version_number("1.4.0");
    return std::optional<std::string>(yes ? "true" : "false");
  }
  auto v = s->get_common(key, param);
  return std::optional<std::string>(v.value_or(""));
}

Result<std::optional<std::string>> session_get_common(ux_ffi::SessionIdArg session_id, std::string key,
                                                      std::string param) {
  return session_get_common_sync(session_id, std::move(key), std::move(param));
}

Status session_set_common(ux_ffi::SessionIdArg session_id, std::string key, std::string value) {
  return with_session(session_id, [&](Session& s) {
    if (key != "continue-insecure-connection") return;
    if (value == "Y") {
      s.send(SessionCommand::ContinueInsecureConnection{});
    } else {
      s.send(SessionCommand::AbortInsecureConnection{});
    }
  });
}

Result<std::string> session_get_audit_server_sync(ux_ffi::SessionIdArg session_id, std::string typ) {
  auto s = find_session_by_id(session_id);
  return s ? s->get_audit_server(typ) : std::string();
}

Status session_change_prefer_codec(ux_ffi::SessionIdArg session_id) {
  return with_session(session_id, [](Session& s) { s.change_prefer_codec(); });
}

Status session_change_resolution(ux_ffi::SessionIdArg session_id, int32_t display, int32_t width, int32_t height) {
  return with_session(session_id, [&](Session& s) { s.change_resolution(display, width, height); });
}

Status session_refresh(ux_ffi::SessionIdArg session_id, uintptr_t display) {
  return with_session(session_id, [&](Session& s) { s.refresh_video(static_cast<int32_t>(display)); });
}

Status session_send_selected_session_id(ux_ffi::SessionIdArg session_id, std::string sid) {
  return with_session(session_id, [&](Session& s) { s.send_selected_session_id(sid); });
}

Status session_input_os_password(ux_ffi::SessionIdArg session_id, std::string value) {
  (void)with_session(session_id, [&](Session& s) { s.input_os_password(value); });
  wipe(value);
  return {};
}

// ---- screenshots, audit texts and requests

Status session_take_screenshot(ux_ffi::SessionIdArg session_id, uintptr_t display) {
  return with_session(session_id, [&](Session& s) {
    s.send(SessionCommand::TakeScreenshot{static_cast<int32_t>(display), session_id_text(session_id)});
  });
}

Result<std::string> session_handle_screenshot(ux_ffi::SessionIdArg session_id, std::string action) {
  auto s = find_session_by_id(session_id);
  if (!s) return std::string("No cached screenshot");
  const auto& writer = bridge().clipboard_writer;
  auto r = client::handle_screenshot_action(s->screenshots(), action, [&](kmr::Clipboard record) -> Status {
    if (writer) return writer(std::move(record));
    KMR_TRY_ASSIGN(auto handles, clipboard::process_clipboard());
    if (!handles.access) return kmr_common::make_error("no clipboard");
    handles.access->update_clipboard({std::move(record)}, clipboard::ClipboardSide::Client);
    return {};
  });
  return r.ok() ? std::string() : r.error();
}

Result<std::string> session_get_last_audit_note(ux_ffi::SessionIdArg session_id) {
  auto s = find_session_by_id(session_id);
  return s ? s->last_audit_note() : std::string();
}

Result<std::string> session_get_audit_guid(ux_ffi::SessionIdArg session_id) {
  auto s = find_session_by_id(session_id);
  return s ? s->audit_guid() : std::string();
}

Status session_set_audit_guid(ux_ffi::SessionIdArg session_id, std::string guid) {
  return with_session(session_id, [&](Session& s) { s.set_audit_guid(guid); });
}

Result<std::string> session_get_conn_session_id(ux_ffi::SessionIdArg session_id) {
  auto s = find_session_by_id(session_id);
  if (!s) return std::string();
  auto& sh = s->login_config();
  std::shared_lock g(sh.mu);
  return std::to_string(sh.lc.session_id);
}

Status session_send_chat(ux_ffi::SessionIdArg session_id, std::string text) {
  return with_session(session_id, [&](Session& s) {
    kmr::Misc misc;
    misc.mut_chat_message().text = text;
    s.send(misc_message(std::move(misc)));
  });
}

Status session_request_voice_call(ux_ffi::SessionIdArg session_id) {
  return with_session(session_id, [](Session& s) { s.send(SessionCommand::NewVoiceCall{}); });
}

Status session_close_voice_call(ux_ffi::SessionIdArg session_id) {
  return with_session(session_id, [](Session& s) { s.send(SessionCommand::CloseVoiceCall{}); });
}

Status session_record_screen(ux_ffi::SessionIdArg session_id, bool start) {
  return with_session(session_id, [&](Session& s) { s.send(SessionCommand::RecordScreen{start}); });
}

Status session_elevate_direct(ux_ffi::SessionIdArg session_id) {
  return with_session(session_id, [](Session& s) { s.send(SessionCommand::ElevateDirect{}); });
}

Status session_elevate_with_logon(ux_ffi::SessionIdArg session_id, std::string username, std::string password) {
  (void)with_session(session_id, [&](Session& s) { s.send(SessionCommand::ElevateWithLogon{username, password}); });
  wipe(password);
  return {};
}

Status session_new_rdp(ux_ffi::SessionIdArg session_id) {
  return with_session(session_id, [](Session& s) { s.send(SessionCommand::NewRdp{}); });
}

Status session_request_new_display_init_msgs(ux_ffi::SessionIdArg session_id, uintptr_t display) {
  return with_session(session_id, [&](Session& s) {
    kmr::Misc misc;
    misc.mut_message_query().switch_display = static_cast<int32_t>(display);
    s.send(misc_message(std::move(misc)));
  });
}

// ---- operations of the session object

Status session_reconnect(ux_ffi::SessionIdArg session_id, bool force_relay) {
  return with_session(session_id, [&](Session& s) {
    s.reconnect(force_relay);
    on_waiting_for_image_dialog_show(session_id);
  });
}

Status session_login(ux_ffi::SessionIdArg session_id, std::string os_username, std::string os_password,
                     std::string password, bool remember) {
  (void)with_session(session_id, [&](Session& s) { s.login(os_username, os_password, password, remember); });
  wipe(os_password);
  wipe(password);
  return {};
}

Status session_send2fa(ux_ffi::SessionIdArg session_id, std::string code, bool trust_this_device) {
  (void)with_session(session_id, [&](Session& s) { s.send2fa(code, trust_this_device); });
  wipe(code);
  return {};
}

Status session_lock_screen(ux_ffi::SessionIdArg session_id) {
  return with_session(session_id, [](Session& s) { s.lock_screen(); });
}

Status session_ctrl_alt_del(ux_ffi::SessionIdArg session_id) {
  return with_session(session_id, [](Session& s) { s.ctrl_alt_del(); });
}

Result<std::optional<std::string>> session_get_conn_token(ux_ffi::SessionIdArg session_id) {
  auto s = find_session_by_id(session_id);
  return s ? s->get_conn_token() : std::nullopt;
}

Result<bool> session_get_is_recording(ux_ffi::SessionIdArg session_id) {
  auto s = find_session_by_id(session_id);
  return s && s->get_is_recording();
}

Result<bool> session_is_keyboard_mode_supported(ux_ffi::SessionIdArg session_id, std::string mode) {
  auto s = find_session_by_id(session_id);
  return s && s->is_keyboard_mode_supported(mode);
}

Status session_set_keyboard_mode(ux_ffi::SessionIdArg session_id, std::string value) {
  auto s = find_session_by_id(session_id);
  if (!s) return {};
  return s->set_keyboard_mode(std::move(value), session_id);
}

Result<std::optional<std::string>> session_get_view_style(ux_ffi::SessionIdArg session_id) {
  return stored<std::string>(session_id, [](auto& c) { return c.view_style; });
}

Status session_set_view_style(ux_ffi::SessionIdArg session_id, std::string value) {
  return with_session(session_id, [&](Session& s) { s.set_view_style(value); });
}

Result<std::optional<std::string>> session_get_reverse_mouse_wheel_sync(ux_ffi::SessionIdArg session_id) {
  return stored<std::string>(session_id, [](auto& c) { return c.reverse_mouse_wheel; });
}

Status session_set_reverse_mouse_wheel(ux_ffi::SessionIdArg session_id, std::string value) {
  return with_session(session_id, [&](Session& s) { s.set_reverse_mouse_wheel(value); });
}

Result<std::optional<std::string>> session_get_ux_option(ux_ffi::SessionIdArg session_id, std::string k) {
  auto s = find_session_by_id(session_id);
  return s ? s->get_ux_option(k) : std::nullopt;
}

Status session_set_ux_option(ux_ffi::SessionIdArg session_id, std::string k, std::string v) {
  return with_session(session_id, [&](Session& s) { s.set_ux_option(k, v); });
}

}  // namespace marivolte::ux::api
