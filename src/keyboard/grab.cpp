#include "keyboard/grab.hpp"

#include <fmt/format.h>

#include <cctype>

#include "kmr_common/log/log.hpp"
#include "protocol/version.hpp"
#include "common/session_events.hpp"

namespace marivolte::keyboard {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::keyboard::client"};
const kmr_common::log::Logger hook_logger{"vuzadozedid::keyboard"};

using P = PhysicalKey;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string owner_text(const std::optional<SessionId>& id) { return id ? grab_id_text(*id) : "none"; }

}  // namespace

std::string read_input_source(std::string_view stored) {
  return stored.empty() ? std::string(kDefaultInputSource) : std::string(stored);
}

std::string grab_id_text(const SessionId& id) {
  std::string s = "0x";
  bool leading = true;
  for (uint8_t b : id) {
    if (leading && b == 0) continue;
    s += leading ? fmt::format("{:x}", b) : fmt::format("{:02x}", b);
    leading = false;
  }
  return leading ? "0x0" : s;
}

LocalKeyEvent hook_event_of(const platform::HookKey& key) {
  LocalKeyEvent e;
  e.kind = key.press ? EventKind::kPress : EventKind::kRelease;
  if (const vorix::KeyRow* row = vorix::row_of_x_keycode(key.keycode)) {
    e.key = row->key;
    e.platform_code = row->mac;
    e.position_code = row->mac;
    e.usb_hid = row->hid;
  } else {
    e.key = LocalKey(P::kUnknown, key.keycode);
  }
  if (!key.text.empty()) e.text = KeyText{{}, key.text, false};
  e.time = std::chrono::system_clock::now();
  return e;
}

Grab::Grab(Keyboard& keyboard, shortcuts::Shortcuts& shortcuts) : kb_(keyboard), shortcuts_(shortcuts) {}

Grab::~Grab() {
  std::unique_ptr<platform::KeyboardHook> hook;
  {
    std::lock_guard lk(hook_mu_);
    hook = std::move(hook_);
  }
  hook.reset();  // joins the hook thread before the tables go
}

void Grab::ensure_hook_thread(const HookFactory& factory) {
  std::lock_guard lk(hook_mu_);
  if (hook_started_) return;
  hook_started_ = true;
  auto hook = factory([this](const platform::HookKey& k) { on_platform_key(k); });
  if (!hook.ok()) {
    KMR_LOG_ERROR(hook_logger, "Failed to start the keyboard hook: {}", hook.error());
    return;
  }
  hook_ = std::move(hook).value();
  hook_->set_grab(grab_active.load());
}

void Grab::on_platform_key(const platform::HookKey& key) {
  // Under an X grab nothing reaches other clients: the result only matters for the state kept here.
  (void)on_hooked_event(hook_event_of(key));
}

std::optional<LocalKeyEvent> Grab::on_hooked_event(const LocalKeyEvent& e) {
  if (e.kind == EventKind::kOther) return e;
  if (e.key.key == P::kCapsLock || e.key.key == P::kNumLock) return e;
  if (!grab_active) {
    if (e.platform_code == kMacLeftOption) kb_.left_option_down = e.kind == EventKind::kPress;
    return e;
  }
  if (e.key.key == P::kKeyG) {
    if (e.kind == EventKind::kRelease && relative_exit_sent.exchange(false)) return std::nullopt;
    const bool meta = kb_.modifier_pressed(P::kMetaLeft) || kb_.modifier_pressed(P::kMetaRight);
    if (meta && relative_mouse_active) {
      auto s = kb_.sessions().current();
      static const int64_t kMinVersion = protocol::version_number("1.4.5");
      if (s && s->conn_type() == 0 && s->keyboard_permission() && !s->view_only() &&
          s->peer_version_number() >= kMinVersion) {
        if (e.kind == EventKind::kPress && !relative_exit_sent.exchange(true)) {
          if (auto id = kb_.sessions().current_id()) kb_.sessions().push_event(*id, session_events::exit_relative_mouse_mode, "{}");
        }
        return std::nullopt;
      }
    }
  }
  auto s = kb_.sessions().current();
  handle_hooked_key(s ? s->keyboard_mode() : "legacy", e);
  if (e.platform_code == kMacLeftOption) kb_.left_option_down = e.kind == EventKind::kPress;
  if (e.kind == EventKind::kPress) return std::nullopt;
  return e;
}

void Grab::handle_hooked_key(std::string_view mode_name, const LocalKeyEvent& e) {
  KMR_LOG_DEBUG(logger, "[grab] key 0x{:x} {}", e.usb_hid, e.kind == EventKind::kPress ? "down" : "up");
  if (shortcuts_.process_native_key_event(e, mode_name)) return;
  const auto mode = mode_from_name(mode_name);
  if (kb_.is_long_press(e)) return;
  auto s = kb_.sessions().current();
  const std::string peer = s ? lower(s->peer_platform()) : "windows";
  for (auto& ev : kb_.process_event(peer, e, mode, std::nullopt)) {
    if (s) s->send_key_event(std::move(ev));
  }
}

void Grab::grab_for_session(const SessionId& id, bool enter) {
  auto s = kb_.sessions().find(id);
  if (!s) return;
  const std::string mode = s->keyboard_mode();
  if (enter) {
    kb_.sessions().set_current_id(id);
    update_grab_owner(GrabRequest::kRun, mode, id);
  } else {
    update_grab_owner(GrabRequest::kWait, mode, id);
  }
}

void Grab::update_grab_owner(GrabRequest request, std::string_view mode, const SessionId& id) {
  if (!hook_input_enabled) return;
  std::map<LocalKey, LocalKeyEvent> taken;
  {
    std::lock_guard lk(owner_mu_);
    if (request == GrabRequest::kRun) {
      if (owner_ == id) {
        requested_at_ = std::chrono::steady_clock::now();
        KMR_LOG_DEBUG(logger, "[grab] Run({}): already owner, refresh debounce", grab_id_text(id));
        return;
      }
      KMR_LOG_DEBUG(logger, "[grab] Run({}): prev_owner={}, mode={}", grab_id_text(id), owner_text(owner_), mode);
      grab_active = true;
      owner_ = id;
      requested_at_ = std::chrono::steady_clock::now();
    } else {
      if (owner_ != id) {
        KMR_LOG_DEBUG(logger, "[grab] Wait({}): ignored, owner={}", grab_id_text(id), owner_text(owner_));
        return;
      }
      KMR_LOG_DEBUG(logger, "[grab] Wait({}): releasing grab", grab_id_text(id));
      grab_active = false;
      owner_.reset();
      requested_at_ = {};
      taken = kb_.take_keys_down();
    }
  }
  {
    std::lock_guard lk(hook_mu_);
    if (hook_) hook_->set_grab(grab_active.load());
  }
  for (const auto& [key, press] : taken) release_taken(mode, press);
}

void Grab::release_taken(std::string_view mode_name, const LocalKeyEvent& press) {
  auto s = kb_.sessions().current();
  auto id = kb_.sessions().current_id();
  if (s && id && s->peer_platform() == "Windows" && shortcuts_.take_held_modifier(*id, press.key)) {
    kb_.set_modifier_pressed(press.key, false);
    return;
  }
  LocalKeyEvent release = press;
  release.kind = EventKind::kRelease;
  handle_hooked_key(mode_name, release);
  if (press.key.key == P::kAlt || press.key.key == P::kAltGr) {
    // Alt and AltGr: one more press and release after the release.
    handle_hooked_key(mode_name, press);
    handle_hooked_key(mode_name, release);
  }
}

}  // namespace marivolte::keyboard
