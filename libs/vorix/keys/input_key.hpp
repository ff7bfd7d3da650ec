// The keys and mouse buttons of the input layer: what the controlled side
// presses, releases or asks the state of.
//
// `InputKey` has 80 named keys (in a fixed order that index-based encodings
// use), a layout key (the key that types one character on the current layout)
// and a raw 16-bit platform key code. Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kmr_common/base/result.hpp"

namespace vorix {

// The 80 named keys, in the order of kNamedKeyNames.
enum class NamedKey : uint8_t {
  kAlt, kBackspace, kCapsLock, kCommand, kControl, kDelete, kDownArrow, kEnd, kEscape,
  kF1, kF10, kF11, kF12, kF2, kF3, kF4, kF5, kF6, kF7, kF8, kF9,
  kHome, kLeftArrow, kMeta, kOption, kPageDown, kPageUp, kReturn, kRightArrow, kShift, kSpace,
  kSuper, kTab, kUpArrow, kWindows,
  kNumpad0, kNumpad1, kNumpad2, kNumpad3, kNumpad4, kNumpad5, kNumpad6, kNumpad7, kNumpad8, kNumpad9,
  kCancel, kClear, kPause, kKana, kHangul, kJunja, kFinal, kHanja, kKanji, kConvert, kSelect,
  kPrint, kExecute, kSnapshot, kInsert, kHelp, kSleep, kSeparator, kVolumeUp, kVolumeDown, kMute,
  kScroll, kNumLock, kRWin, kApps, kMultiply, kAdd, kSubtract, kDecimal, kDivide, kEquals,
  kNumpadEnter, kRightShift, kRightControl, kRightAlt,
};

inline constexpr size_t kNamedKeyCount = 80;
extern const std::array<std::string_view, kNamedKeyCount> kNamedKeyNames;
// The 82 variant names of InputKey: the named keys, then "Layout" and "Raw".
extern const std::array<std::string_view, kNamedKeyCount + 2> kInputKeyNames;

class InputKey {
 public:
  enum class Kind : uint8_t { kNamed, kLayout, kRaw };

  InputKey() = default;
  static InputKey named(NamedKey k) { return InputKey(Kind::kNamed, k, 0, 0); }
  // The character must be a Unicode scalar value (no surrogate, at most U+10FFFF).
  static kmr_common::Result<InputKey> layout(char32_t c);
  static InputKey raw(uint16_t code) { return InputKey(Kind::kRaw, NamedKey::kAlt, 0, code); }

  Kind kind() const { return kind_; }
  NamedKey named_key() const { return named_; }
  char32_t layout_char() const { return layout_; }
  uint16_t raw_code() const { return raw_; }
  bool is(NamedKey k) const { return kind_ == Kind::kNamed && named_ == k; }

  friend bool operator==(const InputKey&, const InputKey&) = default;

 private:
  InputKey(Kind kind, NamedKey named, char32_t layout, uint16_t raw)
      : kind_(kind), named_(named), layout_(layout), raw_(raw) {}
  Kind kind_ = Kind::kNamed;
  NamedKey named_ = NamedKey::kAlt;
  char32_t layout_ = 0;
  uint16_t raw_ = 0;
};

// The variant name ("Alt", "Layout", "Raw"), as log lines name a key.
std::string_view input_key_name(const InputKey& k);

enum class InputMouseButton : uint8_t {
  kLeft, kMiddle, kRight, kBack, kForward, kScrollUp, kScrollDown, kScrollLeft, kScrollRight,
};
extern const std::array<std::string_view, 9> kInputMouseButtonNames;
inline std::string_view input_mouse_button_name(InputMouseButton b) {
  return kInputMouseButtonNames[static_cast<size_t>(b)];
}

bool is_unicode_scalar(uint32_t c);

}  // namespace vorix
