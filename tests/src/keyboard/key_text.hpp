// KeyEvents as short texts for table tests: "chr 96 down [Alt,Control] legacy".
#pragma once

#include <string>
#include <vector>

#include "base/message.hpp"

namespace test_keys {

inline std::string control_name(kmr::ControlKey k) {
  switch (k) {
    case kmr::ControlKey::Alt: return "Alt";
    case kmr::ControlKey::Control: return "Control";
    case kmr::ControlKey::Shift: return "Shift";
    case kmr::ControlKey::Meta: return "Meta";
    case kmr::ControlKey::CapsLock: return "CapsLock";
    case kmr::ControlKey::NumLock: return "NumLock";
    case kmr::ControlKey::Delete: return "Delete";
    case kmr::ControlKey::CtrlAltDel: return "CtrlAltDel";
    case kmr::ControlKey::LockScreen: return "LockScreen";
    case kmr::ControlKey::Pause: return "Pause";
    case kmr::ControlKey::RAlt: return "RAlt";
    case kmr::ControlKey::RShift: return "RShift";
    case kmr::ControlKey::RWin: return "RWin";
    case kmr::ControlKey::Numpad1: return "Numpad1";
    default: return std::to_string(static_cast<int>(k));
  }
}

inline std::string text(const kmr::KeyEvent& e) {
  std::string s;
  using C = kmr::KeyEvent::UnionCase;
  switch (e.union_case()) {
    case C::kControlKey: s = "ctl " + control_name(e.control_key()); break;
    case C::kChr: s = "chr " + std::to_string(e.chr()); break;
    case C::kSeq: s = "seq " + e.seq(); break;
    default: s = "other"; break;
  }
  s += e.press ? " press" : e.down ? " down" : " up";
  if (!e.modifiers.empty()) {
    s += " [";
    for (size_t i = 0; i < e.modifiers.size(); ++i) s += (i ? "," : "") + control_name(e.modifiers[i]);
    s += "]";
  }
  static const char* const kModes[] = {"legacy", "map", "translate", "auto"};
  const auto m = static_cast<size_t>(e.mode);
  s += std::string(" ") + (m < 4 ? kModes[m] : "?");
  return s;
}

inline std::vector<std::string> texts(const std::vector<kmr::KeyEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(text(e));
  return out;
}

}  // namespace test_keys
