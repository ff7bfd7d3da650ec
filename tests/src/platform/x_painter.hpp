// Draws filled rectangles and pictures straight onto the root window of an X server, as an
// X client of the test: what a capture of that screen must give back.
#pragma once

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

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

  // Only what differs from `before` (the picture drawn last), band by band of
  // rows, as applications redraw their damage; drawn while the server is
  // grabbed, so a capture sees the old picture or the new one, never a mix.
  void put_bgra_changes(const uint8_t* now, const uint8_t* before, uint32_t stride, uint16_t w, uint16_t h) {
    constexpr uint16_t kBand = 16;
    const uint32_t max_bytes = xcb_get_maximum_request_length(conn_) * 4 - 64;
    xcb_grab_server(conn_);
    for (uint16_t y0 = 0; y0 < h; y0 = static_cast<uint16_t>(y0 + kBand)) {
      const uint16_t n = std::min<uint16_t>(kBand, static_cast<uint16_t>(h - y0));
      uint32_t x0 = w, x1 = 0;
      for (uint16_t y = y0; y < y0 + n; ++y) {
        const auto* a = reinterpret_cast<const uint32_t*>(now + size_t{y} * stride);
        const auto* b = reinterpret_cast<const uint32_t*>(before + size_t{y} * stride);
        uint32_t l = 0, r = w;
        while (l < r && a[l] == b[l]) ++l;
        while (r > l && a[r - 1] == b[r - 1]) --r;
        if (l < r) {
          x0 = std::min(x0, l);
          x1 = std::max(x1, r);
        }
      }
      if (x0 >= x1) continue;
      const uint32_t cw = x1 - x0, row_bytes = cw * 4;
      const uint16_t rows = static_cast<uint16_t>(std::clamp<uint32_t>(max_bytes / row_bytes, 1, n));
      packed_.resize(size_t{row_bytes} * n);
      for (uint16_t i = 0; i < n; ++i)
        std::copy_n(now + (size_t{y0} + i) * stride + size_t{x0} * 4, row_bytes, packed_.data() + size_t{i} * row_bytes);
      for (uint16_t i = 0; i < n; i = static_cast<uint16_t>(i + rows)) {
        const uint16_t k = std::min<uint16_t>(rows, static_cast<uint16_t>(n - i));
        xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, gc_, static_cast<uint16_t>(cw), k,
                      static_cast<int16_t>(x0), static_cast<int16_t>(y0 + i), 0, 24, uint32_t{k} * row_bytes,
                      packed_.data() + size_t{i} * row_bytes);
      }
    }
    xcb_ungrab_server(conn_);
    sync();
  }

  // Moves the pointer to (x, y) of the root window, as a user would.
  void warp_pointer(int16_t x, int16_t y) {
    xcb_warp_pointer(conn_, XCB_NONE, root_, 0, 0, 0, 0, x, y);
    sync();
  }

  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  // Other clients' requests (a grab among them) wait while the server is held.
  void hold_server() {
    xcb_grab_server(conn_);
    sync();
  }
  void release_server() {
    xcb_ungrab_server(conn_);
    sync();
  }

 private:
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_gcontext_t gc_ = 0;
  std::vector<uint8_t> packed_;
};

// The BGRA bytes of an opaque colour as a capture delivers them.
inline uint32_t bgra_word(uint32_t rgb) { return 0xff000000u | rgb; }

}  // namespace platform::testing
