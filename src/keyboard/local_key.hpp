// The controlling side's local key events: the record that the UI and the
// native keyboard hook deliver, and the key identity (a physical key of the
// one key table, or an unknown or raw code). Plain values; any thread.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "vorix/keys/key_table.hpp"

namespace marivolte::keyboard {

using vorix::PhysicalKey;

struct LocalKey {
  PhysicalKey key = PhysicalKey::kUnknown;
  uint32_t code = 0;  // for kUnknown and kRaw only
  LocalKey() = default;
  LocalKey(PhysicalKey k, uint32_t c = 0) : key(k), code(c) {}  // NOLINT: a key converts implicitly
  friend auto operator<=>(const LocalKey&, const LocalKey&) = default;
};

enum class EventKind { kPress, kRelease, kOther };

struct KeyText {
  std::u16string units;
  std::optional<std::string> text;  // UTF-8
  bool dead = false;                // the key only started a composed character
};

struct LocalKeyEvent {
  std::chrono::system_clock::time_point time{};
  std::optional<KeyText> text;
  EventKind kind = EventKind::kOther;
  LocalKey key;
  uint32_t platform_code = 0;  // macOS virtual key code
  uint32_t position_code = 0;
  uint32_t usb_hid = 0;
};

// Key classes of the translation.
bool is_modifier_key(const LocalKey& k);
bool is_letter_key(const LocalKey& k);
bool is_keypad_key(const LocalKey& k);

// An event of a physical key: its codes come from the key table.
LocalKeyEvent key_event_of(PhysicalKey key, EventKind kind, std::optional<std::string> text = std::nullopt);
// The key identity of a macOS virtual key code (kUnknown with the code when the table lacks it).
LocalKey local_key_of_mac(uint32_t mac_code);

inline constexpr uint32_t kMacLeftOption = 58;
inline constexpr uint32_t kMacRightOption = 61;

}  // namespace marivolte::keyboard
