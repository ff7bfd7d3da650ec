// A PNG's pixels, for tests that check a screenshot a server sent.
#pragma once

#include <png.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace marivolte::testing {

struct PngPixels {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bytes;  // rows of width pixels, no padding
};

// Decoded to `format` (PNG_FORMAT_RGBA, PNG_FORMAT_BGRA, ...); nothing when
// it is not a PNG that decodes.
inline std::optional<PngPixels> decode_png(const uint8_t* data, size_t size, uint32_t format) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data, size)) return std::nullopt;
  img.format = format;
  PngPixels out{img.width, img.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(img))};
  if (!png_image_finish_read(&img, nullptr, out.bytes.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  return out;
}

}  // namespace marivolte::testing
