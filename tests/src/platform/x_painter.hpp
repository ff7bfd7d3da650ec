// Draws filled rectangles and pictures straight onto the root window of an X server, as an
// X client of the test: what a capture of that screen must give back.
#pragma once

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace platform::testing {

class XPainter {
 public:
  explicit XPainter(const std::string& display) {
    int screen = 0;
    conn_ = xcb_connect(display.c_str(), &screen);
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    gc_ = xcb_generate_id(conn_);
    xcb_create_gc(conn_, gc_, root_, 0, nullptr);
  }
  ~XPainter() { xcb_disconnect(conn_); }
  XPainter(const XPainter&) = delete;
  XPainter& operator=(const XPainter&) = delete;

  bool ok() const { return xcb_connection_has_error(conn_) == 0; }

  // rgb as 0xRRGGBB. Returns once the server has drawn it.
  void fill(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t rgb) {
    uint32_t value = rgb;
    xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &value);
    xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(conn_, root_, gc_, 1, &r);
    sync();
  }

  // A whole BGRA picture at (0, 0) of a 24-bit screen, in strips that fit
  // one request. Returns once the server has drawn it.
  void put_bgra(const uint8_t* pixels, uint32_t stride, uint16_t w, uint16_t h) {
    const uint32_t max_bytes = xcb_get_maximum_request_length(conn_) * 4 - 64;
    const uint16_t rows = static_cast<uint16_t>(std::max<uint32_t>(1, max_bytes / stride));
    for (uint16_t y = 0; y < h; y = static_cast<uint16_t>(y + rows)) {
      const uint16_t n = std::min<uint16_t>(rows, static_cast<uint16_t>(h - y));
      xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, gc_, w, n, 0, static_cast<int16_t>(y), 0, 24,
                    static_cast<uint32_t>(n) * stride, pixels + static_cast<size_t>(y) * stride);
    }
    sync();
  }

  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
};

// The BGRA bytes of an opaque colour as a capture delivers them.
inline uint32_t bgra_word(uint32_t rgb) { return 0xff000000u | rgb; }

}  // namespace platform::testing
