// Session: key and pointer input, the login dialogs' answers, the audit
// note, the Control/Command swap and the two-factor code generator.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/device_info.hpp"
#include "keyboard/keyboard.hpp"
#include "keyboard/shortcuts/shortcuts.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/input.hpp"
#include "ui_session_interface/session.hpp"
#include "vorix/keys/key_table.hpp"

namespace marivolte::ui_session_interface {

namespace {
const kmr_common::log::Logger logger{"vuzadozedid::ui_session_interface"};
using K = kmr::ControlKey;
using vorix::PhysicalKey;

// The keyboard layer's view of a session.
class KeyAdapter final : public keyboard::KeySession {
 public:
  explicit KeyAdapter(Session& s, std::shared_ptr<Session> owner = nullptr) : s_(s), owner_(std::move(owner)) {}
  std::string peer_platform() const override { return s_.peer_platform(); }
  std::string keyboard_mode() const override { return s_.get_keyboard_mode(); }
  bool get_toggle_option(std::string_view name) const override { return s_.get_toggle_option(name); }
  int32_t conn_type() const override { return static_cast<int32_t>(s_.conn_type()); }
  bool keyboard_permission() const override { return s_.keyboard_permission(); }
  bool view_only() const override { return s_.peer_config().view_only; }
  int64_t peer_version_number() const override {
    auto& sh = s_.login_config();
    std::shared_lock g(sh.mu);
    return sh.lc.peer_version;
  }
  void send_key_event(kmr::KeyEvent e) override { s_.send_key_event(std::move(e)); }

 private:
  Session& s_;
  std::shared_ptr<Session> owner_;  // keeps a looked-up session alive
};

enum class CodeTable { kMac, kWindows, kLinux };

const vorix::KeyRow* row_of(CodeTable t, uint32_t code) {
  switch (t) {
    case CodeTable::kMac: return vorix::row_of_mac(code);
    case CodeTable::kLinux: return vorix::row_of_x_keycode(code);
    case CodeTable::kWindows:
      for (const auto& r : vorix::key_rows()) {
        if (r.windows != vorix::kNoWindowsCode && r.windows == code) return &r;
      }
      return nullptr;
  }
  return nullptr;
}

uint32_t code_of(CodeTable t, const vorix::KeyRow& r) {
  switch (t) {
    case CodeTable::kMac: return r.mac == vorix::kNoMacCode ? 0 : r.mac;
    case CodeTable::kWindows: return r.windows;
    case CodeTable::kLinux: return vorix::x_keycode(r).value_or(0);
  }
  return 0;
}

K known_or_unknown(K k) { return protocol::control_key_from_i32(static_cast<int32_t>(k)).value_or(K::Unknown); }

std::optional<int64_t> integer_of(const nlohmann::json& j) {
  if (j.is_number_unsigned()) {
    const auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (j.is_number_integer()) return j.get<int64_t>();
  return std::nullopt;
}

int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }
}  // namespace

void swap_key_event(kmr::KeyEvent& e, std::string_view peer_platform) {
  if (e.has_control_key()) e.set_control_key(known_or_unknown(e.control_key()));
  for (K& m : e.modifiers) m = known_or_unknown(m);
  protocol::swap_control_and_command(e);
  if (!e.has_chr() || e.chr() == 0) return;
  std::string p;
  for (char c : peer_platform) {
    if (!std::isspace(static_cast<unsigned char>(c))) p += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const CodeTable t = p == "macos" ? CodeTable::kMac : p == "windows" ? CodeTable::kWindows : CodeTable::kLinux;
  const vorix::KeyRow* row = row_of(t, e.chr());
  if (!row) {
    e.set_chr(0);
    return;
  }
  PhysicalKey key = row->key;
  if (key == PhysicalKey::kControlLeft || key == PhysicalKey::kControlRight) {
    key = PhysicalKey::kMetaLeft;
  } else if (key == PhysicalKey::kMetaLeft || key == PhysicalKey::kMetaRight) {
    key = PhysicalKey::kControlLeft;
  }
  const vorix::KeyRow* to = vorix::row_of_key(key);
  e.set_chr(to ? code_of(t, *to) : 0);
}

std::shared_ptr<keyboard::KeySession> Session::key_session() { return std::make_shared<KeyAdapter>(*this); }

std::shared_ptr<keyboard::KeySession> key_session_of(std::shared_ptr<Session> s) {
  if (!s) return nullptr;
  Session& ref = *s;
  return std::make_shared<KeyAdapter>(ref, std::move(s));
}

void Session::handle_ux_key_event(keyboard::Keyboard& kb, keyboard::shortcuts::Shortcuts& sc, const UiSessionId& id,
                                  const keyboard::LocalKeyEvent& event, std::optional<uint32_t> lock_modes) {
  keyboard::shortcuts::handle_ux_key_event(kb, sc, id, key_session(), event, lock_modes);
}

void Session::send_key_event(kmr::KeyEvent e) {
  if (get_toggle_option("allow_swap_key")) swap_key_event(e, peer_platform());
  kmr::Message m;
  m.set_key_event(std::move(e));
  send(std::move(m));
}

void Session::send_key_down_up(int32_t usb_hid, bool down) {
  K key;
  switch (usb_hid) {
    case 102: key = K::Power; break;
    case 127: key = K::VolumeMute; break;
    case 128: key = K::VolumeUp; break;
    case 129: key = K::VolumeDown; break;
    default: return;
  }
  kmr::KeyEvent e;
  e.set_control_key(key);
  e.down = down;
  e.mode = kmr::KeyboardMode::Translate;
  send_key_event(std::move(e));
}

void Session::input_key(std::variant<K, uint32_t> key, bool down, bool press, bool alt, bool ctrl, bool shift,
                        bool command) {
  kmr::KeyEvent e;
  std::optional<K> itself;
  if (auto* k = std::get_if<K>(&key)) {
    e.set_control_key(*k);
    itself = *k;
  } else {
    e.set_chr(std::get<uint32_t>(key));
  }
  if (press) {
    e.press = true;
  } else if (down) {
    e.down = true;
  }
  protocol::add_held_modifiers(e.modifiers, protocol::HeldModifiers{alt, shift, ctrl, command}, itself);
  e.mode = kmr::KeyboardMode::Legacy;
  send_key_event(std::move(e));
}

void Session::lock_screen() {
  kmr::KeyEvent e;
  e.set_control_key(K::LockScreen);
  e.down = true;
  e.mode = kmr::KeyboardMode::Legacy;
  send_key_event(std::move(e));
}

void Session::ctrl_alt_del() { send_key_event(keyboard::build_ctrl_alt_del(peer_platform())); }

void Session::send_pointer(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return;
  const bool alt = j.contains("alt"), ctrl = j.contains("ctrl"), shift = j.contains("shift"),
             command = j.contains("command");
  auto k = j.find("k");
  if (k == j.end() || !k->is_string() || k->get<std::string>() != "touch") return;
  auto v = j.find("v");
  if (v == j.end() || !v->is_object()) return;
  auto t = v->find("t");
  if (t == v->end() || !t->is_string()) return;
  const std::string kind = t->get<std::string>();
  auto inner = v->find("v");
  if (inner == v->end()) return;
  kmr::PointerDeviceEvent ev;
  if (kind == "scale") {
    auto s = integer_of(*inner);
    if (!s) return;
    ev.mut_touch_event().mut_scale_update().scale = low32(*s);
  } else {
    if (!inner->is_object() || !inner->contains("x") || !inner->contains("y")) return;
    auto x = integer_of((*inner)["x"]);
    auto y = integer_of((*inner)["y"]);
    if (!x || !y) return;
    int32_t px = low32(*x), py = low32(*y);
    if (kind == "pan_start") {
      auto& p = ev.mut_touch_event().mut_pan_start();
      p.x = px;
      p.y = py;
    } else if (kind == "pan_update") {
      if (peer_config().reverse_mouse_wheel == "Y") {
        px = px == INT32_MIN ? INT32_MAX : -px;
        py = py == INT32_MIN ? INT32_MAX : -py;
      }
      auto& p = ev.mut_touch_event().mut_pan_update();
      p.x = px;
      p.y = py;
    } else if (kind == "pan_end") {
      auto& p = ev.mut_touch_event().mut_pan_end();
      p.x = px;
      p.y = py;
    } else {
      KMR_LOG_WARN(logger, "unknown touch pan event: {}", kind);
      return;
    }
  }
  client::send_pointer_device_event(std::move(ev), alt, ctrl, shift, command, *this);
}

void Session::login(std::string os_username, std::string os_password, std::string password, bool remember) {
  send(client::SessionCommand::Login{std::move(os_username), std::move(os_password), std::move(password), remember});
}

void Session::send2fa(std::string code, bool trust_this_device) {
  kmr::Message m;
  auto& a = m.mut_auth_2fa();
  a.code = std::move(code);
  a.trust_this_device = trust_this_device;
  send(std::move(m));
}

bool Session::get_remember() {
  std::shared_lock g(shared_.mu);
  return shared_.lc.remember_password;
}

bool Session::get_enable_trusted_devices() {
  std::shared_lock g(shared_.mu);
  return shared_.lc.enable_trusted_devices;
}

std::string Session::last_audit_note() {
  std::lock_guard g(audit_mu_);
  return last_audit_note_;
}

}  // namespace marivolte::ui_session_interface
