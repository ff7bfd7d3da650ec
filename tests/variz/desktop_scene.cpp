/*
 * Draws a synthetic desktop out of solid rectangles and measures how far two such pictures differ.
 * Each frame is repainted from scratch, back to front, at places worked out from the frame number
 * alone, so frames may be asked for in any order. All painting goes into one buffer that the
 * returned frame describes, so a caller who needs two frames at once must copy the first.
 */
#include "tests/variz/desktop_scene.hpp"

#include <algorithm>
#include <cmath>

namespace variz::testing {

DesktopScene::DesktopScene(uint32_t width, uint32_t height)
    : w_(width), h_(height), bgra_(size_t{width} * height * 4) {
  frame_ = PixelFrame{bgra_, width * 4, width, height, Pixfmt::BGRA};
}

void DesktopScene::fill(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t bgra) {
  // Clips to the picture. A rectangle that starts past the right edge, say x0 = 120 in a width of
  // 100, gets x1 = 100, and the max below turns that into an empty range.
  uint32_t x1 = std::min(x0 + w, w_), y1 = std::min(y0 + h, h_);
  for (uint32_t y = y0; y < y1; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(bgra_.data() + size_t{y} * w_ * 4);
    std::fill(row + x0, row + std::max(x0, x1), bgra);
  }
}

const PixelFrame& DesktopScene::frame(uint32_t n) {
  fill(0, 0, w_, h_, 0xff3a6ea5);                  // desktop
  const uint32_t px = w_ / 16, py = h_ / 12, pw = w_ / 2, ph = h_ * 3 / 4;
  fill(px, py, pw, ph, 0xfffafafa);                // text page
  fill(px, py, pw, 28, 0xff2b2b2b);                // its title bar
  // Text lines scroll up by 3 pixels a frame; word widths come from a hash.
  const uint32_t line_h = 18, scroll = n * 3;
  for (uint32_t line = scroll / line_h; line < (scroll + ph) / line_h + 1; ++line) {
    int64_t top = int64_t{line} * line_h - scroll + py + 40;
    if (top < int64_t{py} + 36 || top + 10 > int64_t{py} + ph) continue;
    uint32_t x = px + 12;
    for (uint32_t word = 0; x + 40 < px + pw; ++word) {
      uint32_t hash = (line * 2654435761u) ^ (word * 40503u);
      uint32_t len = 12 + hash % 60;
      for (uint32_t c = 0; c + 6 <= len; c += 8) fill(x + c, static_cast<uint32_t>(top), 6, 10, 0xff202020);
      x += len + 8;
    }
  }
  // A window with a gradient body moves right and down.
  const uint32_t ww = w_ / 3, wh = h_ / 3;
  // The modulo keeps the whole window inside the picture: at width 1920 it is 640 wide, and wx
  // wraps to 0 at n = 80.
  const uint32_t wx = (w_ / 3 + n * 8) % (w_ - ww), wy = (h_ / 3 + n * 4) % (h_ - wh);
  fill(wx, wy, ww, 24, 0xff4b4b9b);
  for (uint32_t y = 24; y < wh; y += 4) {
    uint32_t g = 80 + (y * 160 / wh);
    fill(wx, wy + y, ww, 4, 0xff000000u | (g << 16) | ((255 - g) << 8) | 0x80);
  }
  return frame_;
}

double psnr_bgra(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, uint32_t w, uint32_t h) {
  double sse = 0;
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* ra = a + size_t{y} * a_stride;
    const uint8_t* rb = b + size_t{y} * b_stride;
    for (uint32_t x = 0; x < w * 4; ++x) {
      if (x % 4 == 3) continue;  // alpha
      double d = double(ra[x]) - double(rb[x]);
      sse += d * d;
    }
  }
  double mse = sse / (double(w) * h * 3);
  return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace variz::testing
