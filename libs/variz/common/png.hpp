// PNG files to and from tightly packed 8-bit RGBA pixels (libpng).
// Pure functions, any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace variz {

// A decoded picture larger than this is refused before its pixels are
// allocated: a tiny file can claim a huge size. 64 MiB of RGBA is what one
// clipboard message may carry.
inline constexpr uint64_t kMaxPngPixels = (uint64_t{64} << 20) / 4;

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes, rows top down
};

kmr_common::Result<std::vector<uint8_t>> encode_png(std::span<const uint8_t> rgba, uint32_t width, uint32_t height);
kmr_common::Result<RgbaImage> decode_png(std::span<const uint8_t> png, uint64_t max_pixels = kMaxPngPixels);
bool has_png_signature(std::span<const uint8_t> data);

}  // namespace variz
