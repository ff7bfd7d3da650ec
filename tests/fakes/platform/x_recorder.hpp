// An X client of the test that holds the keyboard focus with a window over the
// whole screen and records what arrives there: key presses and releases (with
// the modifier state and the text the key types under the keymap of that
// moment) and button presses and releases. A button press gives it the
// keyboard focus again.
//
// Reading happens on the test's thread in wait(), bounded by a time-out.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"

struct xkb_context;
struct xkb_keymap;

namespace fakes {

class XRecorder {
 public:
  struct Event {
    enum class Kind { kKeyDown, kKeyUp, kButtonDown, kButtonUp } kind;
    uint8_t detail = 0;   // keycode or button number
    uint16_t state = 0;   // X modifier and button mask before the event
    std::string text;     // what a key press types
    int16_t x = 0, y = 0;  // root position of the event
    std::string str() const;  // "key 38 down 0x4 a", "button 1 up"
  };

  static kmr_common::Result<std::unique_ptr<XRecorder>> start(const std::string& display);
  ~XRecorder();

  // Reads events until `count` were recorded since the last take(); an error
  // after `limit` without them.
  kmr_common::Status wait(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<Event> take();
  // The text of every key press taken so far.
  std::string typed(const std::vector<Event>& events) const;

  xcb_connection_t* connection() const { return conn_; }
  xcb_window_t window() const { return window_; }
  // XQueryPointer on the root window.
  std::pair<int16_t, int16_t> pointer() const;

 private:
  XRecorder() = default;
  void handle(xcb_generic_event_t* ev);
  void reload_keymap();

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t window_ = 0;
  uint8_t xkb_event_base_ = 0;
  int32_t device_ = -1;
  xkb_context* ctx_ = nullptr;
  xkb_keymap* keymap_ = nullptr;
  std::vector<Event> events_;
};

}  // namespace fakes
