#include "server/input_service/input_service.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "kmr_common/log/log.hpp"
#include "kmr_common/protobuf/enum.hpp"
#include "protocol/input.hpp"
#include "server/input_service/key_map.hpp"
#include "vorix/keys/key_table.hpp"

namespace marivolte::server::input_service {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::server::input_service"};

using K = kmr::ControlKey;
using vorix::InputKey;
using vorix::InputMouseButton;
using vorix::NamedKey;

constexpr uint16_t kMacCapsLock = 57;

std::optional<InputMouseButton> button_of(int32_t value) {
  switch (value) {
    case protocol::kLeft: return InputMouseButton::kLeft;
    case protocol::kRight: return InputMouseButton::kRight;
    case protocol::kMiddle: return InputMouseButton::kMiddle;
    case protocol::kBack: return InputMouseButton::kBack;
    case protocol::kForward: return InputMouseButton::kForward;
    default: return std::nullopt;
  }
}

// protocol::apply_mouse_event's steps on the shared injector.
class VorixMouse final : public protocol::MouseInjector {
 public:
  explicit VorixMouse(vorix::Vorix& v) : v_(v) {}
  void move_to(int32_t x, int32_t y) override { v_.mouse_move_to(x, y); }
  void move_by(int32_t dx, int32_t dy) override { v_.mouse_move_relative(dx, dy); }
  // The service computes the flags itself, on presses only.
  void set_modifiers(const protocol::ModifierFlags&) override {}
  void press(protocol::MouseButton b) override {
    if (auto ib = button_of(b)) (void)v_.mouse_down(*ib);
  }
  void release(protocol::MouseButton b) override {
    if (auto ib = button_of(b)) (void)v_.mouse_up(*ib);
  }
  void scroll_step(int dx, int dy, bool pixels) override {
    if (dx != 0) v_.mouse_scroll_x(dx, pixels);
    if (dy != 0) v_.mouse_scroll_y(dy, pixels);
  }

 private:
  vorix::Vorix& v_;
};

bool has(const std::vector<K>& mods, K k) { return std::find(mods.begin(), mods.end(), k) != mods.end(); }

std::string utf8_of(char32_t c) {
  std::string s;
  icu::UnicodeString(static_cast<UChar32>(c)).toUTF8String(s);
  return s;
}

std::string upper_utf8(char32_t c) {
  std::string s;
  icu::UnicodeString(static_cast<UChar32>(c)).toUpper(icu::Locale::getRoot()).toUTF8String(s);
  return s;
}

int64_t wall_ms(const kmr_common::config::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch()).count();
}

}  // namespace

InputService::InputService(InputServiceDeps deps)
    : clock_(deps.clock ? *deps.clock : kmr_common::config::process_clock()),
      lock_screen_(std::move(deps.lock_screen)),
      crash_release_(std::move(deps.crash_release)),
      whiteboard_(deps.whiteboard),
      injector_(std::move(deps.injector)),
      make_poster_(std::move(deps.make_poster)) {}

InputService::~InputService() {
  {
    std::lock_guard lk(watchdog_mu_);
    stop_ = true;
  }
  watchdog_cv_.notify_all();
  if (watchdog_.joinable()) watchdog_.join();
  queue_.drain();
}

void InputService::start() {
  if (watchdog_.joinable()) return;
  watchdog_ = std::thread([this] { watchdog(); });
}

void InputService::watchdog() {
  std::unique_lock lk(watchdog_mu_);
  while (!watchdog_cv_.wait_for(lk, kWatchdogPeriod, [this] { return stop_; })) {
    lk.unlock();
    fix_key_down_timeout(false);
    lk.lock();
  }
}

// ---- Mouse ----

void InputService::handle_mouse(const kmr::MouseEvent& e, int32_t conn, std::string text, uint32_t argb, bool inject,
                                bool whiteboard) {
  queue_.post([this, e, conn, text = std::move(text), argb, inject, whiteboard] {
    mouse_job(e, conn, text, argb, inject, whiteboard);
  });
}

void InputService::handle_pointer(const kmr::PointerDeviceEvent& e, int32_t) {
  // Touch and pointer-device events are accepted and not injected here.
  queue_.post([copy = e] { (void)copy; });
}

void InputService::set_relative_mouse_conn(int32_t conn, bool on) {
  std::lock_guard lk(relative_mu_);
  if (on) {
    relative_conns_.insert(conn);
  } else {
    relative_conns_.erase(conn);
  }
}

void InputService::set_latest(int32_t conn, int32_t x, int32_t y) {
  std::lock_guard lk(latest_mu_);
  latest_ = {wall_ms(clock_), conn, x, y};
}

LatestInputCursor InputService::latest_input_cursor() const {
  std::lock_guard lk(latest_mu_);
  return latest_;
}

void InputService::mouse_job(const kmr::MouseEvent& e, int32_t conn, const std::string& text, uint32_t argb,
                             bool inject, bool whiteboard) {
  if (inject) inject_mouse(e, conn);
  if (!whiteboard || !whiteboard_) return;
  const int32_t kind = protocol::mouse_kind_bits(e.mask);
  {
    std::lock_guard lk(relative_mu_);
    if (relative_conns_.count(conn) || kind == static_cast<int32_t>(protocol::MouseKind::kMoveRelative)) return;
  }
  Whiteboard::Cursor c;
  c.argb = argb;
  c.text = text;
  if (kind == static_cast<int32_t>(protocol::MouseKind::kMove)) {
    c.x = e.x;
    c.y = e.y;
  } else if (kind == static_cast<int32_t>(protocol::MouseKind::kUp) &&
             protocol::mouse_button_bits(e.mask) == protocol::kLeft) {
    c.btns = 1;
    c.x = e.x;
    c.y = e.y;
    if (e.x == 0 && e.y == 0) {
      const LatestInputCursor l = latest_input_cursor();
      c.x = l.x;
      c.y = l.y;
    }
  } else {
    return;
  }
  whiteboard_->handle_input(std::to_string(conn) + "-cursor", c);
}

void InputService::inject_mouse(const kmr::MouseEvent& e, int32_t conn) {
  if (exiting_) return;
  std::lock_guard lk(injector_mu_);
  injector_.ignore_flags = !keyboard_flags_mode_;
  const auto kind = protocol::mouse_kind_bits(e.mask);
  VorixMouse mouse(injector_);
  switch (static_cast<protocol::MouseKind>(kind)) {
    case protocol::MouseKind::kMove:
      set_relative_mouse_conn(conn, false);
      protocol::apply_mouse_event(e, mouse);
      set_latest(conn, e.x, e.y);
      return;
    case protocol::MouseKind::kDown:
      fix_modifiers(e.modifiers, 0);
      injector_.flags = modifier_flags(e.modifiers);
      protocol::apply_mouse_event(e, mouse);
      record_held_button(protocol::mouse_button_bits(e.mask), true);
      return;
    case protocol::MouseKind::kUp:
      protocol::apply_mouse_event(e, mouse);
      record_held_button(protocol::mouse_button_bits(e.mask), false);
      return;
    case protocol::MouseKind::kMoveRelative: {
      set_relative_mouse_conn(conn, true);
      protocol::apply_mouse_event(e, mouse);
      const vorix::Point at = injector_.mouse_location();
      set_latest(conn, at.x, at.y);
      return;
    }
    default: protocol::apply_mouse_event(e, mouse); return;
  }
}

// ---- Keys ----

void InputService::handle_key(const kmr::KeyEvent& e) {
  // What kind of key event, never its character: a typed line may be a password.
  KMR_LOG_DEBUG(logger, "key event: mode {} down {} press {}", static_cast<int>(e.mode), e.down, e.press);
  const auto queued = std::chrono::steady_clock::now();
  queue_.post([this, e] { key_job(e); });
  // Gives the system time to register each key before the next one.
  std::this_thread::sleep_until(queued + kKeyPacing);
}

void InputService::fix_modifiers(const std::vector<K>& modifiers, int64_t control_key) {
  // The state before any release: both keys of a pair go when either is down.
  std::array<bool, kSideModifiers.size()> down{};
  for (size_t i = 0; i < kSideModifiers.size(); ++i) {
    const SideModifier& row = kSideModifiers[i];
    down[i] = injector_.key_state(InputKey::named(row.key)) || injector_.key_state(InputKey::named(row.twin));
  }
  for (size_t i = 0; i < kSideModifiers.size(); ++i) {
    const SideModifier& row = kSideModifiers[i];
    if (control_key == static_cast<int64_t>(row.own)) continue;
    if (down[i] && !has(modifiers, row.klass)) {
      injector_.key_up(InputKey::named(row.key));
      KMR_LOG_DEBUG(logger, "Fixed {}", vorix::kNamedKeyNames[static_cast<size_t>(row.key)]);
    }
  }
}

void InputService::key_job(const kmr::KeyEvent& e) {
  if (exiting_) return;
  using C = kmr::KeyEvent::UnionCase;
  const auto c = e.union_case();
  const bool positional = e.mode == kmr::KeyboardMode::Map || e.mode == kmr::KeyboardMode::Translate;
  if (c == C::kControlKey || c == C::kChr || c == C::kUnicode || c == C::kSeq) sync_caps_lock(has(e.modifiers, K::CapsLock));
  if (!positional) {
    legacy_key(e);
    return;
  }
  keyboard_flags_mode_ = false;
  {
    std::lock_guard lk(injector_mu_);
    injector_.ignore_flags = true;
  }
  for (const protocol::KeyStep& step : protocol::plan_key_event(e)) {
    switch (step.kind) {
      case protocol::KeyStep::Kind::kRawKey:
        record_held_key(HeldKey::raw(static_cast<uint16_t>(step.code)), step.down);
        post_raw_key(step.down, static_cast<uint16_t>(step.code));
        break;
      case protocol::KeyStep::Kind::kTypeText: {
        std::lock_guard lk(injector_mu_);
        injector_.key_sequence(step.text);
        break;
      }
      default: break;
    }
  }
  if (c == C::kControlKey || c == C::kWin2winHotkey || c == C::kNone) {
    if (e.mode == kmr::KeyboardMode::Translate) {
      KMR_LOG_DEBUG(logger, "Unreachable. Unexpected key event (mode={}, down={})",
                    kmr_proto::enum_name(e.mode), e.down);
    }
  }
}

void InputService::legacy_key(const kmr::KeyEvent& e) {
  keyboard_flags_mode_ = true;
  std::lock_guard lk(injector_mu_);
  injector_.ignore_flags = false;
  injector_.flags = modifier_flags(e.modifiers);
  if (e.down || e.press) {
    fix_modifiers(e.modifiers, e.has_control_key() ? static_cast<int64_t>(e.control_key()) : -1);
  }
  for (const protocol::KeyStep& step : protocol::plan_key_event(e)) {
    using S = protocol::KeyStep::Kind;
    switch (step.kind) {
      case S::kSetCapsLock: break;  // synced before the injector lock
      case S::kTypeText: injector_.key_sequence(step.text); break;
      case S::kLockScreen: lock_screen(); break;
      case S::kTypeChar:
        // Typing presses no key, so nothing is held.
        if (vorix::is_unicode_scalar(step.code)) injector_.key_sequence(utf8_of(step.code));
        break;
      case S::kControlKey: {
        record_held_key(HeldKey::injector(static_cast<uint64_t>(step.key)), step.down);
        const auto key = control_key_map(static_cast<int64_t>(step.key));
        if (!key) break;
        if (step.down) {
          (void)injector_.key_down(*key);
        } else {
          injector_.key_up(*key);
        }
        break;
      }
      case S::kCharKey: {
        record_held_key(HeldKey::injector(kCharHeldBase + step.code), step.down);
        const bool scalar = vorix::is_unicode_scalar(step.code);
        const InputKey key = InputKey::layout(scalar ? step.code : 0).value();
        if (!step.down) {
          injector_.key_up(key);
          break;
        }
        if (injector_.key_down(key).ok() || !scalar) break;
        // No key of the layout types it: type the character itself.
        const bool upper = injector_.key_state(InputKey::named(NamedKey::kShift)) ||
                           injector_.key_state(InputKey::named(NamedKey::kRightShift)) || injector_.caps_locked();
        injector_.key_sequence(upper ? upper_utf8(step.code) : utf8_of(step.code));
        break;
      }
      case S::kRawKey: break;
    }
  }
}

void InputService::sync_caps_lock(bool remote) {
  std::lock_guard lk(poster_mu_);
  if (!poster_) return;
  // X keeps Caps Lock as a locked modifier: tap the key when it differs from the peer's.
  if (poster_->caps_locked() == remote) {
    caps_lock_down_ = remote;
    return;
  }
  const auto kc = vorix::x_keycode_of_mac(kMacCapsLock);
  if (!kc) return;
  poster_->key(*kc, true);
  poster_->key(*kc, false);
  caps_lock_down_ = remote;
  std::this_thread::sleep_for(kKeyPacing);
}

void InputService::reset_raw_key_poster() {
  queue_.post([this] {
    std::lock_guard lk(poster_mu_);
    poster_ = make_poster_ ? make_poster_() : nullptr;
    caps_lock_down_ = false;
  });
}

void InputService::post_raw_key(bool down, uint16_t code) {
  std::lock_guard lk(poster_mu_);
  if (!poster_) {
    if (!down) {
      if (auto n = poster_missing_.check(clock_.steady_now())) {
        KMR_LOG_ERROR(logger, "{}", kmr_common::config::with_occurrence_count(
                                        "Failed to inject macOS key-up: virtual input is not initialized", *n));
      }
    }
    return;
  }
  if (auto kc = vorix::x_keycode_of_mac(code)) poster_->key(*kc, down);
}

void InputService::lock_screen() {
  if (!lock_screen_) return;
  lock_queue_.post([this] {
    if (auto st = lock_screen_(); !st.ok()) KMR_LOG_WARN(logger, "Failed to lock the screen: {}", st.error());
  });
}

// ---- Held keys ----

void InputService::record_held_key(const HeldKey& key, bool down) {
  std::lock_guard lk(held_mu_);
  if (down) {
    held_.insert_or_assign(key, clock_.steady_now());
  } else {
    held_.erase(key);
  }
}

void InputService::record_held_button(int32_t button, bool down) {
  using B = protocol::MouseButton;
  if (button != B::kLeft && button != B::kRight && button != B::kMiddle && button != B::kBack &&
      button != B::kForward) {
    return;  // no button is pressed for any other value
  }
  std::lock_guard lk(held_mu_);
  if (down) {
    held_buttons_.insert(button);
  } else {
    held_buttons_.erase(button);
  }
}

void InputService::fix_key_down_timeout(bool force) {
  std::map<HeldKey, std::chrono::steady_clock::time_point> copy;
  std::set<int32_t> buttons;
  {
    std::lock_guard lk(held_mu_);
    copy = held_;
    // A peer that left mid-drag must not leave a button down on this screen.
    if (force) buttons.swap(held_buttons_);
  }
  for (int32_t button : buttons) {
    queue_.post([this, button] {
      kmr::MouseEvent up;
      up.mask = protocol::mouse_mask(protocol::MouseKind::kUp, button);
      std::lock_guard lk(injector_mu_);
      VorixMouse mouse(injector_);
      protocol::apply_mouse_event(up, mouse);
    });
  }
  const auto now = clock_.steady_now();
  for (const auto& [key, since] : copy) {
    if (!force && std::chrono::duration_cast<std::chrono::milliseconds>(now - since) < kHeldKeyTimeout) continue;
    record_held_key(key, false);
    queue_.post([this, key] { release_held_key(key); });
  }
}

void InputService::release_held_key(const HeldKey& key) {
  if (const auto* raw = std::get_if<HeldKey::Raw>(&key.key)) {
    post_raw_key(false, raw->code);
    return;
  }
  const uint64_t n = std::get<uint64_t>(key.key);
  std::optional<InputKey> k;
  if (n < kCharHeldBase) {
    k = control_key_map(static_cast<int64_t>(n));
  } else {
    const uint64_t c = n - kCharHeldBase;
    k = InputKey::layout(c <= 0x10FFFF && vorix::is_unicode_scalar(static_cast<uint32_t>(c)) ? static_cast<char32_t>(c) : 0)
            .value();
  }
  if (!k) return;
  {
    std::lock_guard lk(injector_mu_);
    injector_.key_up(*k);
  }
  KMR_LOG_DEBUG(logger, "Fixed {} timeout", vorix::input_key_name(*k));
}

void InputService::fix_key_down_timeout_at_exit() {
  if (exiting_.exchange(true)) return;
  fix_key_down_timeout(true);
  KMR_LOG_INFO(logger, "fix_key_down_timeout_at_exit");
  // The releases are the last injections: wait for them, but not for ever.
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto flag = std::make_shared<bool>(false);
  queue_.post([done, flag] {
    std::lock_guard lk(done->first);
    *flag = true;
    done->second.notify_all();
  });
  std::unique_lock lk(done->first);
  if (!done->second.wait_for(lk, kExitWait, [&] { return *flag; })) {
    KMR_LOG_WARN(logger, "The exit release did not finish in time");
  }
}

void InputService::release_side_modifiers() noexcept {
  if (crash_release_) crash_release_->release();
}

}  // namespace marivolte::server::input_service
