// The one table of physical keys: for each key its macOS virtual key code,
// USB HID usage (keyboard page), Linux evdev code (the X keycode is evdev + 8),
// Windows scan code (extended keys as 0xE0xx) and Android key code.
//
// Every translation between key codes of two platforms goes through a row of
// this table, so one physical key has one identity everywhere. Immutable;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace vorix {

// The physical keys of a keyboard (the controlling side's key identity).
enum class PhysicalKey : uint16_t {
  kUnknown, kRaw,
  kAlt, kAltGr, kBackspace, kCapsLock, kControlLeft, kControlRight, kDelete, kDownArrow, kEnd, kEscape,
  kF1, kF2, kF3, kF4, kF5, kF6, kF7, kF8, kF9, kF10, kF11, kF12,
  kF13, kF14, kF15, kF16, kF17, kF18, kF19, kF20, kF21, kF22, kF23, kF24,
  kHome, kLeftArrow, kMetaLeft, kMetaRight, kPageDown, kPageUp, kReturn, kRightArrow, kShiftLeft,
  kShiftRight, kSpace, kTab, kUpArrow, kPrintScreen, kScrollLock, kPause, kNumLock, kBackQuote,
  kNum1, kNum2, kNum3, kNum4, kNum5, kNum6, kNum7, kNum8, kNum9, kNum0, kMinus, kEqual,
  kKeyQ, kKeyW, kKeyE, kKeyR, kKeyT, kKeyY, kKeyU, kKeyI, kKeyO, kKeyP, kLeftBracket, kRightBracket,
  kKeyA, kKeyS, kKeyD, kKeyF, kKeyG, kKeyH, kKeyJ, kKeyK, kKeyL, kSemiColon, kQuote, kBackSlash,
  kIntlBackslash, kIntlRo, kIntlYen, kKanaMode,
  kKeyZ, kKeyX, kKeyC, kKeyV, kKeyB, kKeyN, kKeyM, kComma, kDot, kSlash, kInsert,
  kKpReturn, kKpMinus, kKpPlus, kKpMultiply, kKpDivide, kKpDecimal, kKpEqual, kKpComma,
  kKp0, kKp1, kKp2, kKp3, kKp4, kKp5, kKp6, kKp7, kKp8, kKp9,
  kVolumeUp, kVolumeDown, kVolumeMute, kLang1, kLang2, kLang3, kLang4, kLang5, kFunction, kApps,
  kCancel, kClear, kKana, kHangul, kJunja, kFinal, kHanja, kKanji, kPrint, kSelect, kExecute, kHelp,
  kSleep, kSeparator, kConvert, kNonConvert,
};

inline constexpr uint16_t kNoMacCode = 0xFFFF;
inline constexpr uint16_t kNoWindowsCode = 0;

struct KeyRow {
  PhysicalKey key;
  uint16_t mac;      // macOS virtual key code, kNoMacCode when the Mac has no such key
  uint16_t hid;      // USB HID usage on page 7, 0 when none
  uint16_t evdev;    // Linux evdev code, 0 when none
  uint16_t windows;  // Windows set-1 scan code, 0 when none
  uint16_t android;  // Android key code, 0 when none
};

std::span<const KeyRow> key_rows();

const KeyRow* row_of_key(PhysicalKey key);
const KeyRow* row_of_mac(uint32_t mac_code);
const KeyRow* row_of_hid(uint32_t usage);
const KeyRow* row_of_evdev(uint32_t code);
const KeyRow* row_of_x_keycode(uint32_t keycode);

// X keycodes are evdev + 8 and fit one byte.
std::optional<uint8_t> x_keycode(const KeyRow& row);
std::optional<uint8_t> x_keycode_of_mac(uint32_t mac_code);

}  // namespace vorix
