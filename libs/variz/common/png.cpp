#include "variz/common/png.hpp"

#include <png.h>

#include <cstring>
#include <string>

namespace variz {
namespace {

struct PngWrite {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<uint8_t>* out = nullptr;
  std::string error;
  ~PngWrite() { png_destroy_write_struct(&png, &info); }
};

void png_append(png_structp png, png_bytep data, png_size_t n) {
  auto* w = static_cast<PngWrite*>(png_get_io_ptr(png));
  w->out->insert(w->out->end(), data, data + n);
}

void png_fail(png_structp png, png_const_charp msg) {
  auto* w = static_cast<PngWrite*>(png_get_error_ptr(png));
  w->error = msg ? msg : "unknown error";
  png_longjmp(png, 1);
}

void png_warn(png_structp, png_const_charp) {}

// Kept apart from C++ objects with destructors: libpng leaves by longjmp.
bool png_rows(PngWrite& w, uint32_t width, uint32_t height, png_bytepp rows) {
  if (setjmp(png_jmpbuf(w.png))) return false;
  png_set_write_fn(w.png, &w, png_append, nullptr);
  png_set_IHDR(w.png, w.info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  png_write_image(w.png, rows);
  png_write_end(w.png, nullptr);
  return true;
}

struct PngRead {
  png_image image{};
  ~PngRead() { png_image_free(&image); }
};

}  // namespace

bool has_png_signature(std::span<const uint8_t> data) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  return data.size() >= sizeof kSignature && std::memcmp(data.data(), kSignature, sizeof kSignature) == 0;
}

kmr_common::Result<std::vector<uint8_t>> encode_png(std::span<const uint8_t> rgba, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() != uint64_t{width} * height * 4) {
    return kmr_common::make_error("image size does not match its data");
  }
  std::vector<uint8_t> out;
  PngWrite w;
  w.out = &out;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &w, png_fail, png_warn);
  if (!w.png) return kmr_common::make_error("out of memory");
  w.info = png_create_info_struct(w.png);
  if (!w.info) return kmr_common::make_error("out of memory");
  std::vector<png_bytep> rows(height);
  for (uint32_t r = 0; r < height; ++r) rows[r] = const_cast<png_bytep>(rgba.data() + uint64_t{r} * width * 4);
  if (!png_rows(w, width, height, rows.data())) return kmr_common::make_error(w.error);
  return out;
}

kmr_common::Result<RgbaImage> decode_png(std::span<const uint8_t> png, uint64_t max_pixels) {
  if (!has_png_signature(png)) return kmr_common::make_error("not a PNG file");
  PngRead r;
  r.image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&r.image, png.data(), png.size())) {
    return kmr_common::make_error(std::string("bad PNG file: ") + r.image.message);
  }
  const uint64_t pixels = uint64_t{r.image.width} * r.image.height;
  if (pixels == 0 || pixels > max_pixels) {
    return kmr_common::make_error("PNG picture of " + std::to_string(r.image.width) + "x" +
                                  std::to_string(r.image.height) + " is too large");
  }
  r.image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = r.image.width;
  out.height = r.image.height;
  out.pixels.resize(pixels * 4);
  if (!png_image_finish_read(&r.image, nullptr, out.pixels.data(), 0, nullptr)) {
    return kmr_common::make_error(std::string("bad PNG file: ") + r.image.message);
  }
  return out;
}

}  // namespace variz
