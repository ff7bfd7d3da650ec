// A deterministic, moving desktop-like BGRA picture for codec tests and
// benchmarks: a flat desktop, a text page that scrolls, and a window that
// moves across it. Frame n is the same on every run.
#pragma once

#include <cstdint>
#include <vector>

#include "variz/common/convert.hpp"

namespace variz::testing {

class DesktopScene {
 public:
  DesktopScene(uint32_t width, uint32_t height);

  // Paints frame n and returns it (valid until the next call).
  const PixelFrame& frame(uint32_t n);
  const std::vector<uint8_t>& pixels() const { return bgra_; }

 private:
  void fill(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t bgra);

  uint32_t w_, h_;
  std::vector<uint8_t> bgra_;
  PixelFrame frame_;
};

// PSNR in dB over the colour channels of two 4-byte pictures of the same size
// and byte order; 99 when identical.
double psnr_bgra(const uint8_t* a, uint32_t a_stride, const uint8_t* b, uint32_t b_stride, uint32_t w, uint32_t h);

}  // namespace variz::testing
