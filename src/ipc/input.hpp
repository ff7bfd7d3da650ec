// The keys and mouse buttons of the input layer, as IPC carries them.
//
// A named key travels as its name ("Alt"), the layout key as {"Layout":"a"}
// (exactly one character), a raw key code as {"Raw":36}; a mouse button as its
// name. Plain values; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "ipc/codec.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::ipc {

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

  friend bool operator==(const InputKey&, const InputKey&) = default;

 private:
  InputKey(Kind kind, NamedKey named, char32_t layout, uint16_t raw)
      : kind_(kind), named_(named), layout_(layout), raw_(raw) {}
  Kind kind_ = Kind::kNamed;
  NamedKey named_ = NamedKey::kAlt;
  char32_t layout_ = 0;
  uint16_t raw_ = 0;
};

enum class InputMouseButton : uint8_t {
  kLeft, kMiddle, kRight, kBack, kForward, kScrollUp, kScrollDown, kScrollLeft, kScrollRight,
};
extern const std::array<std::string_view, 9> kInputMouseButtonNames;

template <>
struct Codec<InputKey> {
  static void write(JsonWriter& w, const InputKey& v);
  static DecodeStatus read(ValueSource& s, InputKey& v);
};

template <>
struct Codec<InputMouseButton> {
  static void write(JsonWriter& w, InputMouseButton v);
  static DecodeStatus read(ValueSource& s, InputMouseButton& v);
};

}  // namespace marivolte::ipc
