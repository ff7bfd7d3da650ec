#include "keyboard/keyboard.hpp"

#include <algorithm>
#include <cctype>

#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::keyboard {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::keyboard"};

using K = kmr::ControlKey;
using P = PhysicalKey;
using vorix::InputKey;
using vorix::NamedKey;

struct LegacyRow {
  P key;
  K sent;
};
constexpr LegacyRow kLegacyRows[] = {
    {P::kAlt, K::Alt}, {P::kAltGr, K::RAlt}, {P::kControlLeft, K::Control}, {P::kControlRight, K::RControl},
    {P::kShiftLeft, K::Shift}, {P::kShiftRight, K::RShift}, {P::kMetaLeft, K::Meta}, {P::kMetaRight, K::RWin},
    {P::kBackspace, K::Backspace}, {P::kDelete, K::Delete}, {P::kDownArrow, K::DownArrow}, {P::kEnd, K::End},
    {P::kEscape, K::Escape}, {P::kHome, K::Home}, {P::kLeftArrow, K::LeftArrow}, {P::kPageDown, K::PageDown},
    {P::kPageUp, K::PageUp}, {P::kReturn, K::Return}, {P::kRightArrow, K::RightArrow}, {P::kSpace, K::Space},
    {P::kTab, K::Tab}, {P::kUpArrow, K::UpArrow}, {P::kInsert, K::Insert}, {P::kPause, K::Pause},
    {P::kF1, K::F1}, {P::kF2, K::F2}, {P::kF3, K::F3}, {P::kF4, K::F4}, {P::kF5, K::F5}, {P::kF6, K::F6},
    {P::kF7, K::F7}, {P::kF8, K::F8}, {P::kF9, K::F9}, {P::kF10, K::F10}, {P::kF11, K::F11}, {P::kF12, K::F12},
    {P::kPrintScreen, K::Snapshot}, {P::kKpReturn, K::NumpadEnter}, {P::kKpMinus, K::Subtract},
    {P::kKpPlus, K::Add}, {P::kKpMultiply, K::Multiply}, {P::kKpDivide, K::Divide}, {P::kKpDecimal, K::Decimal},
    {P::kKp0, K::Numpad0}, {P::kKp1, K::Numpad1}, {P::kKp2, K::Numpad2}, {P::kKp3, K::Numpad3},
    {P::kKp4, K::Numpad4}, {P::kKp5, K::Numpad5}, {P::kKp6, K::Numpad6}, {P::kKp7, K::Numpad7},
    {P::kKp8, K::Numpad8}, {P::kKp9, K::Numpad9}, {P::kApps, K::Apps}, {P::kCancel, K::Cancel},
    {P::kClear, K::Clear}, {P::kKana, K::Kana}, {P::kHangul, K::Hangul}, {P::kJunja, K::Junja},
    {P::kFinal, K::Final}, {P::kHanja, K::Hanja}, {P::kKanji, K::Hanja}, {P::kLang2, K::Convert},
    {P::kPrint, K::Print}, {P::kSelect, K::Select}, {P::kExecute, K::Execute}, {P::kHelp, K::Help},
    {P::kSleep, K::Sleep}, {P::kSeparator, K::Separator},
};

// The unshifted US character of a key, 0 for none.
char us_char(P k) {
  static constexpr std::pair<P, char> kChars[] = {
      {P::kBackQuote, '`'}, {P::kNum1, '1'}, {P::kNum2, '2'}, {P::kNum3, '3'}, {P::kNum4, '4'},
      {P::kNum5, '5'}, {P::kNum6, '6'}, {P::kNum7, '7'}, {P::kNum8, '8'}, {P::kNum9, '9'}, {P::kNum0, '0'},
      {P::kMinus, '-'}, {P::kEqual, '='}, {P::kKeyQ, 'q'}, {P::kKeyW, 'w'}, {P::kKeyE, 'e'}, {P::kKeyR, 'r'},
      {P::kKeyT, 't'}, {P::kKeyY, 'y'}, {P::kKeyU, 'u'}, {P::kKeyI, 'i'}, {P::kKeyO, 'o'}, {P::kKeyP, 'p'},
      {P::kLeftBracket, '['}, {P::kRightBracket, ']'}, {P::kKeyA, 'a'}, {P::kKeyS, 's'}, {P::kKeyD, 'd'},
      {P::kKeyF, 'f'}, {P::kKeyG, 'g'}, {P::kKeyH, 'h'}, {P::kKeyJ, 'j'}, {P::kKeyK, 'k'}, {P::kKeyL, 'l'},
      {P::kSemiColon, ';'}, {P::kQuote, '\''}, {P::kBackSlash, '\\'}, {P::kKeyZ, 'z'}, {P::kKeyX, 'x'},
      {P::kKeyC, 'c'}, {P::kKeyV, 'v'}, {P::kKeyB, 'b'}, {P::kKeyN, 'n'}, {P::kKeyM, 'm'}, {P::kComma, ','},
      {P::kDot, '.'}, {P::kSlash, '/'},
  };
  for (const auto& [key, c] : kChars) {
    if (key == k) return c;
  }
  return 0;
}

const LocalKey kModifierKeys[] = {P::kAlt, P::kAltGr, P::kControlLeft, P::kControlRight,
                                  P::kMetaLeft, P::kMetaRight, P::kShiftLeft, P::kShiftRight};

bool is_press_or_release(const LocalKeyEvent& e) { return e.kind != EventKind::kOther; }

std::string without_space(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (!std::isspace(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

// The character of a one- or two-byte text, 0 for none.
uint32_t short_text_char(const LocalKeyEvent& e) {
  if (!e.text || !e.text->text) return 0;
  const std::string& t = *e.text->text;
  if (t.empty() || t.size() > 2) return 0;
  size_t end = 0;
  const auto c = kmr_common::next_scalar(t, end);
  return c ? static_cast<uint32_t>(*c) : 0;
}

std::string describe(const LocalKeyEvent& e) {
  return fmt::format("{{key: {}/{}, kind: {}, platform_code: {}, position_code: {}, usb_hid: {}}}",
                     static_cast<int>(e.key.key), e.key.code, static_cast<int>(e.kind), e.platform_code,
                     e.position_code, e.usb_hid);
}

}  // namespace

kmr::KeyboardMode mode_from_name(std::string_view name) {
  if (name == "legacy") return kmr::KeyboardMode::Legacy;
  if (name == "translate") return kmr::KeyboardMode::Translate;
  return kmr::KeyboardMode::Map;
}

void append_modifier_keys(kmr::KeyEvent& e, const Modifiers& m) {
  const auto own = e.has_control_key() ? std::optional<K>(e.control_key()) : std::nullopt;
  auto is_own = [&](K a, K b) { return own && (*own == a || *own == b); };
  if (m.alt && !is_own(K::Alt, K::RAlt)) e.modifiers.push_back(K::Alt);
  if (m.shift && !is_own(K::Shift, K::RShift)) e.modifiers.push_back(K::Shift);
  if (m.ctrl && !is_own(K::Control, K::RControl)) e.modifiers.push_back(K::Control);
  if (m.command && !is_own(K::Meta, K::RWin)) e.modifiers.push_back(K::Meta);
}

kmr::KeyEvent build_ctrl_alt_del(std::string_view peer_platform) {
  kmr::KeyEvent e;
  if (peer_platform == "Windows") {
    e.set_control_key(K::CtrlAltDel);
    e.down = true;
  } else {
    e.set_control_key(K::Delete);
    e.modifiers = {K::Alt, K::Control};
    e.press = true;
  }
  return e;
}

Keyboard::Keyboard(Sessions& sessions, LocalKeyState& key_state) : sessions_(sessions), key_state_(key_state) {
  for (const LocalKey& k : kModifierKeys) pressed_modifiers_[k] = false;
}

bool Keyboard::modifier_pressed(const LocalKey& k) {
  std::lock_guard lk(modifiers_mu_);
  auto it = pressed_modifiers_.find(k);
  return it != pressed_modifiers_.end() && it->second;
}

void Keyboard::set_modifier_pressed(const LocalKey& k, bool down) {
  std::lock_guard lk(modifiers_mu_);
  if (auto it = pressed_modifiers_.find(k); it != pressed_modifiers_.end()) it->second = down;
}

std::map<LocalKey, LocalKeyEvent> Keyboard::keys_down() {
  std::lock_guard lk(keys_down_mu_);
  return keys_down_;
}
bool Keyboard::key_is_down(const LocalKey& k) {
  std::lock_guard lk(keys_down_mu_);
  return keys_down_.count(k) > 0;
}
void Keyboard::put_key_down(const LocalKeyEvent& e) {
  std::lock_guard lk(keys_down_mu_);
  keys_down_.insert_or_assign(e.key, e);
}
void Keyboard::remove_key_down(const LocalKey& k) {
  std::lock_guard lk(keys_down_mu_);
  keys_down_.erase(k);
}
std::map<LocalKey, LocalKeyEvent> Keyboard::take_keys_down() {
  std::lock_guard lk(keys_down_mu_);
  return std::exchange(keys_down_, {});
}

bool Keyboard::is_long_press(const LocalKeyEvent& e) {
  return e.kind == EventKind::kPress && is_modifier_key(e.key) && modifier_pressed(e.key);
}

Modifiers Keyboard::merge_modifier_flags(Modifiers m) {
  std::lock_guard lk(modifiers_mu_);
  m.alt = m.alt || pressed_modifiers_[P::kAlt] || pressed_modifiers_[P::kAltGr];
  m.ctrl = m.ctrl || pressed_modifiers_[P::kControlLeft] || pressed_modifiers_[P::kControlRight];
  m.shift = m.shift || pressed_modifiers_[P::kShiftLeft] || pressed_modifiers_[P::kShiftRight];
  m.command = m.command || pressed_modifiers_[P::kMetaLeft] || pressed_modifiers_[P::kMetaRight];
  return m;
}

void Keyboard::send_ctrl_alt_del() {
  if (auto s = sessions_.current()) s->send_key_event(build_ctrl_alt_del(s->peer_platform()));
}

std::vector<kmr::KeyEvent> Keyboard::process_event(std::string_view peer_in, const LocalKeyEvent& e,
                                                   kmr::KeyboardMode mode, std::optional<uint32_t> lock_modes) {
  const std::string peer = without_space(peer_in);
  if (e.kind != EventKind::kOther) set_modifier_pressed(e.key, e.kind == EventKind::kPress);
  if (e.kind == EventKind::kPress) put_key_down(e);
  if (e.kind == EventKind::kRelease) remove_key_down(e.key);

  std::vector<kmr::KeyEvent> out;
  switch (mode) {
    case kmr::KeyboardMode::Map: out = position_events(peer, e, kmr::KeyboardMode::Map); break;
    case kmr::KeyboardMode::Translate: out = translate_events(peer, e); break;
    default: out = legacy_events(e); break;
  }
  add_lock_modifiers(out, e, mode, lock_modes);
  return out;
}

void Keyboard::add_lock_modifiers(std::vector<kmr::KeyEvent>& out, const LocalKeyEvent& e, kmr::KeyboardMode mode,
                                  std::optional<uint32_t> lock_modes) {
  if (!is_press_or_release(e)) return;
  const bool letter = is_letter_key(e.key) && mode != kmr::KeyboardMode::Translate;
  const bool keypad = is_keypad_key(e.key);
  if (!letter && !keypad) return;
  bool caps = false, num = false;
  if (lock_modes) {
    caps = letter && (*lock_modes & kLockCaps) != 0;
    num = keypad && (*lock_modes & kLockNum) != 0;
  } else {
    caps = letter && key_state_.key_down(InputKey::named(NamedKey::kCapsLock));
    num = keypad;  // Num Lock counts as always on for hook events
  }
  for (kmr::KeyEvent& ev : out) {
    if (caps) ev.modifiers.push_back(K::CapsLock);
    if (num) ev.modifiers.push_back(K::NumLock);
  }
}

std::vector<kmr::KeyEvent> Keyboard::position_events(std::string_view peer, const LocalKeyEvent& e,
                                                     kmr::KeyboardMode mode) {
  if (peer == "windows" && e.key.key == P::kPause && is_press_or_release(e)) {
    kmr::KeyEvent ev;
    ev.set_control_key(K::Pause);
    ev.down = e.kind == EventKind::kPress;
    append_modifier_keys(ev, merge_modifier_flags({}));
    return {ev};
  }
  if (!is_press_or_release(e)) return {};
  const vorix::KeyRow* row = vorix::row_of_mac(e.platform_code);
  if (!row) return {};
  uint32_t code = 0;
  if (peer == "macos") {
    code = row->mac;
  } else if (peer == "windows") {
    code = row->windows;
  } else if (peer == "android") {
    code = row->android;
  } else {
    auto x = vorix::x_keycode(*row);
    code = x ? *x : 0;
  }
  if (code == 0 && peer != "macos") return {};  // no counterpart on the peer
  kmr::KeyEvent ev;
  ev.set_chr(code);
  ev.down = e.kind == EventKind::kPress;
  ev.mode = mode;
  return {ev};
}

std::vector<kmr::KeyEvent> Keyboard::translate_events(std::string_view peer, const LocalKeyEvent& e) {
  if (peer == "windows" && e.key.key == P::kPause && is_press_or_release(e)) {
    return position_events(peer, e, kmr::KeyboardMode::Translate);
  }
  const bool option = left_option_down.load();
  if (e.text && e.text->dead) {
    if (peer == "macos" || !option) return {};
  }
  if (is_keypad_key(e.key) && is_press_or_release(e)) return position_events(peer, e, kmr::KeyboardMode::Translate);
  if (e.platform_code == kMacRightOption) return {};
  const bool no_text = !e.text || !e.text->text || e.text->text->empty();
  if (option || no_text) return position_events(peer, e, kmr::KeyboardMode::Translate);
  // Text travels on presses only: a release repeating the text would type it twice.
  if (e.kind != EventKind::kPress) return {};
  kmr::KeyEvent ev;
  ev.set_seq(*e.text->text);
  ev.down = true;
  ev.mode = kmr::KeyboardMode::Translate;
  return {ev};
}

std::vector<kmr::KeyEvent> Keyboard::legacy_events(const LocalKeyEvent& e) {
  if (!is_press_or_release(e)) return {};
  auto current = sessions_.current();
  const bool windows = current && current->peer_platform() == "Windows";
  Modifiers m;
  m.alt = key_state_.key_down(InputKey::named(NamedKey::kAlt));
  m.ctrl = key_state_.key_down(InputKey::named(NamedKey::kControl)) ||
           key_state_.key_down(InputKey::named(NamedKey::kRightControl));
  m.shift = key_state_.key_down(InputKey::named(NamedKey::kShift)) ||
            key_state_.key_down(InputKey::named(NamedKey::kRightShift));
  m.command = key_state_.key_down(InputKey::named(NamedKey::kMeta));
  const Modifiers merged = merge_modifier_flags(m);

  kmr::KeyEvent ev;
  const P k = e.key.key;
  if (k == P::kCapsLock || k == P::kScrollLock || k == P::kNumLock) return {};
  const auto row = std::find_if(std::begin(kLegacyRows), std::end(kLegacyRows),
                                [&](const LegacyRow& r) { return r.key == k; });
  if (row != std::end(kLegacyRows)) {
    if (k == P::kDelete && merged.alt && merged.ctrl && windows) {
      send_ctrl_alt_del();
      return {};
    }
    ev.set_control_key(row->sent);
  } else {
    uint32_t c = short_text_char(e);
    if (c == 0xB7) c = 0x60;
    if (c == 0) c = static_cast<unsigned char>(us_char(k));
    if (c == 0) {
      KMR_LOG_ERROR(logger, "Unknown key {}", describe(e));
      return {};
    }
    if (c == 'l' && merged.command && windows) {
      kmr::KeyEvent lock;
      lock.set_control_key(K::LockScreen);
      lock.down = true;
      current->send_key_event(lock);
      return {};
    }
    ev.set_chr(c);
  }
  append_modifier_keys(ev, merged);
  ev.down = e.kind == EventKind::kPress;
  ev.mode = kmr::KeyboardMode::Legacy;
  return {ev};
}

}  // namespace marivolte::keyboard
