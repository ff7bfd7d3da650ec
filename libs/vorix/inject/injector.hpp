// What Vorix needs of a desktop: pointer moves, X-style button numbers, key
// codes of the platform's keyboard (X keycodes here), typed text and the
// layout's key for a character. The platform layer implements it (XTest on
// X11); tests use a recording fake.
//
// Threading: not safe for concurrent use; its owner serialises every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorix {

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Button numbers as X numbers them.
inline constexpr uint8_t kButtonLeft = 1, kButtonMiddle = 2, kButtonRight = 3, kButtonScrollUp = 4,
                         kButtonScrollDown = 5, kButtonScrollLeft = 6, kButtonScrollRight = 7,
                         kButtonBack = 8, kButtonForward = 9;

class Injector {
 public:
  virtual ~Injector() = default;
  // Width and height of the main display; its top-left is (0, 0).
  virtual Point main_display_size() = 0;
  // The pointer in global coordinates, origin top-left of the main display.
  virtual Point pointer() = 0;
  // Bit 0 left, bit 1 right, bit 2 middle: the buttons held down now.
  virtual uint32_t pressed_buttons() = 0;
  virtual void move_to(int32_t x, int32_t y) = 0;
  virtual void button(uint8_t number, bool down) = 0;
  virtual void key(uint8_t keycode, bool down) = 0;
  virtual bool key_is_down(uint8_t keycode) = 0;
  // The locked Caps Lock state of the keyboard.
  virtual bool caps_locked() = 0;
  // Types one grapheme cluster without touching the keys held down.
  virtual void type_text(std::string_view cluster) = 0;
  // The key that types `c` without modifiers on the current layout.
  virtual std::optional<uint8_t> keycode_for_char(char32_t c) = 0;
};

}  // namespace vorix
