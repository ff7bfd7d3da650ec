#include "vorix/keys/input_key.hpp"

namespace vorix {

const std::array<std::string_view, kNamedKeyCount> kNamedKeyNames{
    "Alt", "Backspace", "CapsLock", "Command", "Control", "Delete", "DownArrow", "End", "Escape",
    "F1", "F10", "F11", "F12", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9",
    "Home", "LeftArrow", "Meta", "Option", "PageDown", "PageUp", "Return", "RightArrow", "Shift", "Space",
    "Super", "Tab", "UpArrow", "Windows",
    "Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4", "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9",
    "Cancel", "Clear", "Pause", "Kana", "Hangul", "Junja", "Final", "Hanja", "Kanji", "Convert", "Select",
    "Print", "Execute", "Snapshot", "Insert", "Help", "Sleep", "Separator", "VolumeUp", "VolumeDown", "Mute",
    "Scroll", "NumLock", "RWin", "Apps", "Multiply", "Add", "Subtract", "Decimal", "Divide", "Equals",
    "NumpadEnter", "RightShift", "RightControl", "RightAlt",
};

const std::array<std::string_view, kNamedKeyCount + 2> kInputKeyNames = [] {
  std::array<std::string_view, kNamedKeyCount + 2> a{};
  for (size_t i = 0; i < kNamedKeyCount; ++i) a[i] = kNamedKeyNames[i];
  a[kNamedKeyCount] = "Layout";
  a[kNamedKeyCount + 1] = "Raw";
  return a;
}();

const std::array<std::string_view, 9> kInputMouseButtonNames{
    "Left", "Middle", "Right", "Back", "Forward", "ScrollUp", "ScrollDown", "ScrollLeft", "ScrollRight",
};

bool is_unicode_scalar(uint32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

kmr_common::Result<InputKey> InputKey::layout(char32_t c) {
  if (!is_unicode_scalar(c)) return kmr_common::make_error("layout key is not a Unicode scalar value");
  return InputKey(Kind::kLayout, NamedKey::kAlt, c, 0);
}

std::string_view input_key_name(const InputKey& k) {
  switch (k.kind()) {
    case InputKey::Kind::kNamed: return kNamedKeyNames[static_cast<size_t>(k.named_key())];
    case InputKey::Kind::kLayout: return "Layout";
    case InputKey::Kind::kRaw: return "Raw";
  }
  return "Raw";
}

}  // namespace vorix
