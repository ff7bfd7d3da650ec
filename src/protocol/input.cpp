#include "protocol/input.hpp"

#include <algorithm>

#include "kmr_common/log/log.hpp"
#include "kmr_common/base/utf8.hpp"

namespace marivolte::protocol {
namespace {

static const kmr_common::log::Logger logger{"vuzadozedid::protocol::input"};

using K = kmr::ControlKey;
using Mode = kmr::KeyboardMode;

int32_t clamp_delta(int32_t v) { return std::clamp(v, -kMaxMouseDelta, kMaxMouseDelta); }

bool has(const std::vector<K>& mods, K k) { return std::find(mods.begin(), mods.end(), k) != mods.end(); }

bool valid_scalar(uint32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

std::optional<MouseButton> exact_button(int32_t b) {
  switch (b) {
    case kLeft:
    case kRight:
    case kMiddle:
    case kBack:
    case kForward: return static_cast<MouseButton>(b);
    default: return std::nullopt;
  }
}

}  // namespace

MouseKind mouse_kind_from_text(std::string_view t) {
  if (t == "down") return MouseKind::kDown;
  if (t == "up") return MouseKind::kUp;
  if (t == "wheel") return MouseKind::kWheel;
  if (t == "trackpad") return MouseKind::kTrackpad;
  if (t == "move_relative") return MouseKind::kMoveRelative;
  return MouseKind::kMove;
}

int32_t mouse_button_from_text(std::string_view t) {
  if (t == "left") return kLeft;
  if (t == "right") return kRight;
  if (t == "wheel") return kMiddle;
  if (t == "back") return kBack;
  if (t == "forward") return kForward;
  return 0;
}

void add_held_modifiers(std::vector<K>& out, const HeldModifiers& held, std::optional<K> key) {
  auto is = [&](K a, K b) { return key && (*key == a || *key == b); };
  if (held.alt && !is(K::Alt, K::RAlt)) out.push_back(K::Alt);
  if (held.shift && !is(K::Shift, K::RShift)) out.push_back(K::Shift);
  if (held.control && !is(K::Control, K::RControl)) out.push_back(K::Control);
  if (held.meta && !is(K::Meta, K::RWin)) out.push_back(K::Meta);
}

K swap_control_and_command(K k) {
  switch (k) {
    case K::Control:
    case K::RControl: return K::Meta;
    case K::Meta:
    case K::RWin: return K::Control;
    default: return k;
  }
}

void swap_control_and_command(kmr::KeyEvent& e) {
  if (e.has_control_key()) e.set_control_key(swap_control_and_command(e.control_key()));
  for (K& m : e.modifiers) m = swap_control_and_command(m);
}

void swap_control_and_command(kmr::MouseEvent& e) {
  for (K& m : e.modifiers) m = swap_control_and_command(m);
}

void reverse_wheel(kmr::MouseEvent& e) {
  const int32_t kind = mouse_kind_bits(e.mask);
  if (kind != static_cast<int32_t>(MouseKind::kWheel) && kind != static_cast<int32_t>(MouseKind::kTrackpad)) return;
  // INT32_MIN has no positive twin; keep it inside the range.
  auto neg = [](int32_t v) { return v == INT32_MIN ? INT32_MAX : -v; };
  e.x = neg(e.x);
  e.y = neg(e.y);
}

void swap_left_right(kmr::MouseEvent& e) {
  const int32_t b = mouse_button_bits(e.mask);
  if (b != kLeft && b != kRight) return;
  e.mask = mouse_kind_bits(e.mask) | ((b == kLeft ? kRight : kLeft) << 3);
}

std::string_view keyboard_mode_as_str(Mode mode) {
  switch (mode) {
    case Mode::Legacy: return "legacy";
    case Mode::Map: return "map";
    case Mode::Translate: return "translate";
    case Mode::Auto: return "auto";
  }
  return "";
}

std::optional<Mode> keyboard_mode_from_str(std::string_view t) {
  for (Mode m : {Mode::Legacy, Mode::Map, Mode::Translate, Mode::Auto}) {
    if (keyboard_mode_as_str(m) == t) return m;
  }
  return std::nullopt;
}

std::optional<K> control_key_from_i32(int32_t n) { return kmr_proto::from_i32<K>(n); }

ModifierFlags modifier_flags(const std::vector<K>& mods) {
  ModifierFlags f;
  f.alt = has(mods, K::Alt);
  f.control = has(mods, K::Control);
  f.shift = has(mods, K::Shift);
  f.command = has(mods, K::Meta);
  f.caps_lock = has(mods, K::CapsLock);
  f.num_lock = has(mods, K::NumLock);
  return f;
}

void apply_mouse_event(const kmr::MouseEvent& e, MouseInjector& inj) {
  const int32_t kind = mouse_kind_bits(e.mask);
  const int32_t button = mouse_button_bits(e.mask);
  switch (static_cast<MouseKind>(kind)) {
    case MouseKind::kMove: inj.move_to(e.x, e.y); return;
    case MouseKind::kDown:
    case MouseKind::kUp: {
      inj.set_modifiers(modifier_flags(e.modifiers));
      const auto b = exact_button(button);
      if (!b) return;
      if (kind == static_cast<int32_t>(MouseKind::kDown)) {
        inj.press(*b);
      } else {
        inj.release(*b);
      }
      return;
    }
    case MouseKind::kWheel:
    case MouseKind::kTrackpad: {
      const bool wheel = kind == static_cast<int32_t>(MouseKind::kWheel);
      // Negate in 64 bits: -INT32_MIN does not fit, and the clamp follows anyway.
      int64_t h = -int64_t{e.x};
      int64_t v = -int64_t{e.y};
      if (wheel && has(e.modifiers, K::Shift)) {
        h = -int64_t{e.y};
        v = 0;
      }
      const auto hc = static_cast<int32_t>(std::clamp<int64_t>(h, -kMaxMouseDelta, kMaxMouseDelta));
      const auto vc = static_cast<int32_t>(std::clamp<int64_t>(v, -kMaxMouseDelta, kMaxMouseDelta));
      for (int32_t i = 0; i < std::abs(hc); ++i) inj.scroll_step(hc > 0 ? 1 : -1, 0, !wheel);
      for (int32_t i = 0; i < std::abs(vc); ++i) inj.scroll_step(0, vc > 0 ? 1 : -1, !wheel);
      return;
    }
    case MouseKind::kMoveRelative: inj.move_by(clamp_delta(e.x), clamp_delta(e.y)); return;
  }
  // Kinds 6 and 7: nothing.
}

std::vector<KeyStep> plan_key_event(const kmr::KeyEvent& e) {
  using C = kmr::KeyEvent::UnionCase;
  std::vector<KeyStep> steps;
  const ModifierFlags flags = modifier_flags(e.modifiers);
  const Mode mode = e.mode;
  const bool positional = mode == Mode::Map || mode == Mode::Translate;

  // Once per event: text members and the lock command.
  std::vector<KeyStep> once;
  // Per direction: the key members.
  auto per_direction = [&](bool down) -> std::optional<KeyStep> {
    KeyStep s;
    s.down = down;
    s.flags = flags;
    switch (e.union_case()) {
      case C::kControlKey:
        if (positional) return std::nullopt;
        if (e.control_key() == K::CtrlAltDel || e.control_key() == K::LockScreen) return std::nullopt;
        s.kind = KeyStep::Kind::kControlKey;
        s.key = e.control_key();
        return s;
      case C::kChr:
        if (positional) {
          s.kind = KeyStep::Kind::kRawKey;
          s.code = e.chr() & 0xFFFF;
          return s;
        }
        if (has(e.modifiers, K::Control) || has(e.modifiers, K::Meta) || has(e.modifiers, K::RWin) ||
            has(e.modifiers, K::RControl)) {
          s.kind = KeyStep::Kind::kCharKey;
          s.code = e.chr();
          return s;
        }
        if (!down) return std::nullopt;
        s.kind = KeyStep::Kind::kTypeChar;
        s.code = e.chr();
        return s;
      default: return std::nullopt;
    }
  };

  switch (e.union_case()) {
    case C::kControlKey:
      if (mode == Mode::Translate) {
        KMR_LOG_DEBUG(logger, "Unexpected control key in translate mode, dropped");
      } else if (!positional && e.control_key() == K::LockScreen) {
        once.push_back({KeyStep::Kind::kLockScreen, true, 0, K::LockScreen, {}, flags});
      }
      break;
    case C::kUnicode:
      if (!positional && valid_scalar(e.unicode())) {
        once.push_back({KeyStep::Kind::kTypeText, true, 0, K::Unknown, kmr_common::utf8_of(e.unicode()), flags});
      }
      break;
    case C::kSeq:
      if (mode != Mode::Map) once.push_back({KeyStep::Kind::kTypeText, true, 0, K::Unknown, e.seq(), flags});
      break;
    case C::kWin2winHotkey:
      if (mode == Mode::Translate) KMR_LOG_DEBUG(logger, "Unexpected win2win hotkey in translate mode, dropped");
      break;
    default: break;
  }

  std::vector<KeyStep> keys;
  if (e.press) {
    if (auto s = per_direction(true)) keys.push_back(*s);
    if (auto s = per_direction(false)) keys.push_back(*s);
  } else if (auto s = per_direction(e.down)) {
    keys.push_back(*s);
  }
  if (once.empty() && keys.empty()) return steps;
  steps.push_back({KeyStep::Kind::kSetCapsLock, flags.caps_lock, 0, K::CapsLock, {}, flags});
  steps.insert(steps.end(), once.begin(), once.end());
  steps.insert(steps.end(), keys.begin(), keys.end());
  return steps;
}

}  // namespace marivolte::protocol
