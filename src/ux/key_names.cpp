#include "ux/key_names.hpp"

#include <array>
#include <map>
#include <string>

namespace marivolte::ux {

namespace {

using K = kmr::ControlKey;

const std::map<std::string, K, std::less<>>& named_keys() {
  static const std::map<std::string, K, std::less<>> table = [] {
    std::map<std::string, K, std::less<>> t{
        {"VK_RETURN", K::Return},     {"VK_ESCAPE", K::Escape},       {"VK_TAB", K::Tab},
        {"VK_SPACE", K::Space},       {"VK_BACK", K::Backspace},      {"VK_DELETE", K::Delete},
        {"VK_INSERT", K::Insert},     {"VK_HOME", K::Home},           {"VK_END", K::End},
        {"VK_PRIOR", K::PageUp},      {"VK_NEXT", K::PageDown},       {"VK_LEFT", K::LeftArrow},
        {"VK_RIGHT", K::RightArrow},  {"VK_UP", K::UpArrow},          {"VK_DOWN", K::DownArrow},
        {"VK_SHIFT", K::Shift},       {"VK_CONTROL", K::Control},     {"VK_MENU", K::Alt},
        {"VK_LWIN", K::Meta},         {"VK_RWIN", K::RWin},           {"VK_CAPITAL", K::CapsLock},
        {"VK_NUMLOCK", K::NumLock},   {"VK_SCROLL", K::Scroll},       {"VK_SNAPSHOT", K::Snapshot},
        {"VK_PAUSE", K::Pause},       {"VK_MULTIPLY", K::Multiply},   {"VK_ADD", K::Add},
        {"VK_SUBTRACT", K::Subtract}, {"VK_DECIMAL", K::Decimal},     {"VK_DIVIDE", K::Divide},
        {"VK_APPS", K::Apps},         {"VK_HELP", K::Help},           {"VK_CLEAR", K::Clear},
        {"CTRL_ALT_DEL", K::CtrlAltDel}, {"LOCK_SCREEN", K::LockScreen},
    };
    const std::array<K, 12> f{K::F1, K::F2, K::F3, K::F4, K::F5, K::F6, K::F7, K::F8, K::F9, K::F10, K::F11, K::F12};
    for (size_t i = 0; i < f.size(); ++i) t.emplace("VK_F" + std::to_string(i + 1), f[i]);
    const std::array<K, 10> n{K::Numpad0, K::Numpad1, K::Numpad2, K::Numpad3, K::Numpad4,
                              K::Numpad5, K::Numpad6, K::Numpad7, K::Numpad8, K::Numpad9};
    for (size_t i = 0; i < n.size(); ++i) t.emplace("VK_NUMPAD" + std::to_string(i), n[i]);
    return t;
  }();
  return table;
}

}  // namespace

std::optional<std::variant<kmr::ControlKey, uint32_t>> key_of_name(std::string_view name) {
  if (auto it = named_keys().find(name); it != named_keys().end()) return it->second;
  // VK_A .. VK_Z and VK_0 .. VK_9 are the characters themselves.
  if (name.size() == 4 && name.substr(0, 3) == "VK_") {
    const char c = name[3];
    if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A' + 'a');
    if (c >= '0' && c <= '9') return static_cast<uint32_t>(c);
  }
  return std::nullopt;
}

}  // namespace marivolte::ux
