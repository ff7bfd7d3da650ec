#include "vorix/inject/vorix.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <climits>
#include <vector>

#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/log/log.hpp"
#include "vorix/keys/key_table.hpp"

namespace vorix {
namespace {

const kmr_common::log::Logger logger{"vorix::inject"};

constexpr uint16_t N = kNoKeyCode;

// By NamedKey order: the macOS virtual key code of each named key.
constexpr std::array<uint16_t, kNamedKeyCount> kNamedCodes{
    0x3A, 0x33, 0x39, 0x37, 0x3B, 0x75, 0x7D, 0x77, 0x35,              // Alt .. Escape
    0x7A, 0x6D, 0x67, 0x6F, 0x78, 0x63, 0x76, 0x60, 0x61, 0x62, 0x64, 0x65,  // F1, F10-F12, F2-F9
    0x73, 0x7B, 0x37, 0x3A, 0x79, 0x74, 0x24, 0x7C, 0x38, 0x31,        // Home .. Space
    0x37, 0x30, 0x7E, 0x37,                                            // Super, Tab, UpArrow, Windows
    0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5B, 0x5C,        // Numpad0-9
    N, 0x47, N, N, N, N, N, N, N, N, N,                                // Cancel .. Select
    N, N, 0x69, N, 0x72, N, N, 0x48, 0x49, 0x4A,                       // Print .. Mute
    N, 0x47, 0x36, N, 0x43, 0x45, 0x4E, 0x41, 0x4B, 0x51,              // Scroll .. Equals
    0x4C, 0x3C, 0x3E, 0x3D,                                            // NumpadEnter .. RightAlt
};

struct FlagKey {
  uint64_t flag;
  uint16_t left;
  uint16_t right;
};
constexpr FlagKey kFlagKeys[] = {
    {kFlagShift, 0x38, 0x3C}, {kFlagControl, 0x3B, 0x3E}, {kFlagAlt, 0x3A, 0x3D}, {kFlagCommand, 0x37, 0x36}};


std::vector<std::string> grapheme_clusters(std::string_view text) {
  std::vector<std::string> out;
  const icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !it) {
    // Without the segmenter every code point is its own cluster.
    for (int32_t i = 0; i < u.length();) {
      const int32_t next = u.moveIndex32(i, 1);
      std::string s;
      u.tempSubStringBetween(i, next).toUTF8String(s);
      out.push_back(std::move(s));
      i = next;
    }
    return out;
  }
  it->setText(u);
  int32_t start = it->first();
  for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
    std::string s;
    u.tempSubStringBetween(start, end).toUTF8String(s);
    out.push_back(std::move(s));
  }
  return out;
}

int32_t saturating_add(int32_t a, int32_t b) {
  const int64_t s = int64_t{a} + int64_t{b};
  return static_cast<int32_t>(std::clamp<int64_t>(s, INT32_MIN, INT32_MAX));
}

std::optional<uint8_t> button_number(InputMouseButton b) {
  switch (b) {
    case InputMouseButton::kLeft: return kButtonLeft;
    case InputMouseButton::kMiddle: return kButtonMiddle;
    case InputMouseButton::kRight: return kButtonRight;
    case InputMouseButton::kBack: return kButtonBack;
    case InputMouseButton::kForward: return kButtonForward;
    default: return std::nullopt;
  }
}

}  // namespace

uint16_t named_key_code(NamedKey k) { return kNamedCodes[static_cast<size_t>(k)]; }

uint16_t us_ansi_keycode(char32_t c) {
  static constexpr std::pair<char32_t, uint16_t> kUs[] = {
      {U'a', 0x00}, {U'b', 0x0B}, {U'c', 0x08}, {U'd', 0x02}, {U'e', 0x0E}, {U'f', 0x03}, {U'g', 0x05},
      {U'h', 0x04}, {U'i', 0x22}, {U'j', 0x26}, {U'k', 0x28}, {U'l', 0x25}, {U'm', 0x2E}, {U'n', 0x2D},
      {U'o', 0x1F}, {U'p', 0x23}, {U'q', 0x0C}, {U'r', 0x0F}, {U's', 0x01}, {U't', 0x11}, {U'u', 0x20},
      {U'v', 0x09}, {U'w', 0x0D}, {U'x', 0x07}, {U'y', 0x10}, {U'z', 0x06}, {U'0', 0x1D}, {U'1', 0x12},
      {U'2', 0x13}, {U'3', 0x14}, {U'4', 0x15}, {U'5', 0x17}, {U'6', 0x16}, {U'7', 0x1A}, {U'8', 0x1C},
      {U'9', 0x19}, {U'\'', 0x27}, {U',', 0x2B}, {U'-', 0x1B}, {U'.', 0x2F}, {U'/', 0x2C}, {U';', 0x29},
      {U'=', 0x18}, {U'[', 0x21}, {U'\\', 0x2A}, {U']', 0x1E}, {U'`', 0x32},
  };
  for (const auto& [ch, code] : kUs) {
    if (ch == c) return code;
  }
  return N;
}

Vorix::Vorix(std::unique_ptr<Injector> injector) : injector_(std::move(injector)) {}

void Vorix::with_flags(const std::function<void()>& post) {
  if (ignore_flags) {
    post();
    return;
  }
  // The platform's events carry no flags: hold the asked-for modifiers that are up.
  std::vector<uint8_t> pressed;
  for (const FlagKey& f : kFlagKeys) {
    if ((flags & f.flag) == 0) continue;
    const auto left = x_keycode_of_mac(f.left);
    const auto right = x_keycode_of_mac(f.right);
    if (!left || injector_->key_is_down(*left) || (right && injector_->key_is_down(*right))) continue;
    injector_->key(*left, true);
    pressed.push_back(*left);
  }
  post();
  for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) injector_->key(*it, false);
}

Point Vorix::mouse_location() { return injector_->pointer(); }

void Vorix::mouse_move_to(int32_t x, int32_t y) { injector_->move_to(x, y); }

void Vorix::mouse_move_relative(int32_t dx, int32_t dy) {
  const Point size = injector_->main_display_size();
  const Point at = injector_->pointer();
  int32_t x = saturating_add(at.x, dx);
  int32_t y = saturating_add(at.y, dy);
  // A relative stream never runs into an edge: near one the pointer jumps back to the middle.
  const int32_t m = std::max(std::min(size.x, size.y) / 20, 50);
  if (x < m || y < m || x > size.x - m || y > size.y - m) {
    x = size.x / 2;
    y = size.y / 2;
  }
  x = std::clamp(x, 0, std::max(size.x - 1, 0));
  y = std::clamp(y, 0, std::max(size.y - 1, 0));
  injector_->move_to(x, y);
}

kmr_common::Status Vorix::mouse_down(InputMouseButton b) { return mouse_button(b, true); }

kmr_common::Status Vorix::mouse_up(InputMouseButton b) { return mouse_button(b, false); }

kmr_common::Status Vorix::mouse_button(InputMouseButton b, bool down) {
  const auto n = button_number(b);
  if (!n) {
    KMR_LOG_INFO(logger, "Unsupported button {}", input_mouse_button_name(b));
    return {};
  }
  with_flags([&] { injector_->button(*n, down); });
  return {};
}

namespace {
void scroll(Injector& inj, int32_t length, uint8_t positive_button, uint8_t negative_button) {
  if (length == INT32_MIN || length == 0) return;
  const uint8_t b = length > 0 ? positive_button : negative_button;
  for (int32_t i = 0; i < std::abs(length); ++i) {
    inj.button(b, true);
    inj.button(b, false);
  }
}
}  // namespace

// One click of the wheel button per step; scroll events carry no flags.
void Vorix::mouse_scroll_x(int32_t length, bool) { scroll(*injector_, length, kButtonScrollRight, kButtonScrollLeft); }
void Vorix::mouse_scroll_y(int32_t length, bool) { scroll(*injector_, length, kButtonScrollDown, kButtonScrollUp); }

uint16_t Vorix::keycode_for_char(char32_t c) {
  if (c == U'-' || c == U'.' || c == U'/' || c == U'=' || (c >= U'0' && c <= U'9')) return us_ansi_keycode(c);
  if (const auto kc = injector_->keycode_for_char(c)) {
    if (const KeyRow* row = row_of_x_keycode(*kc); row && row->mac != kNoMacCode) return row->mac;
  }
  return us_ansi_keycode(c);
}

uint16_t Vorix::key_to_keycode(const InputKey& key) {
  switch (key.kind()) {
    case InputKey::Kind::kNamed: return named_key_code(key.named_key());
    case InputKey::Kind::kLayout: return keycode_for_char(key.layout_char());
    case InputKey::Kind::kRaw: return key.raw_code();
  }
  return N;
}

void Vorix::key_event(uint16_t mac_code, bool down) {
  const auto kc = x_keycode_of_mac(mac_code);
  if (!kc) return;
  with_flags([&] { injector_->key(*kc, down); });
}

kmr_common::Status Vorix::key_down(const InputKey& key) {
  const uint16_t code = key_to_keycode(key);
  if (code == N) return kmr_common::make_error("");
  key_event(code, true);
  return {};
}

void Vorix::key_up(const InputKey& key) {
  const uint16_t code = key_to_keycode(key);
  if (code == N) {
    if (auto line = key_up_unmapped_.line("Cannot map macOS Vorix key-up to a keycode")) {
      KMR_LOG_ERROR(logger, "{}", *line);
    }
    return;
  }
  if (!x_keycode_of_mac(code)) {
    if (auto line = key_up_no_event_.line("Failed to inject macOS Vorix key-up: could not create keyboard event")) {
      KMR_LOG_ERROR(logger, "{}", *line);
    }
    return;
  }
  key_event(code, false);
}

void Vorix::key_sequence(std::string_view text) {
  for (const std::string& cluster : grapheme_clusters(text)) injector_->type_text(cluster);
}

bool Vorix::key_state(const InputKey& key) {
  const auto kc = x_keycode_of_mac(key_to_keycode(key));
  return kc && injector_->key_is_down(*kc);
}

}  // namespace vorix
