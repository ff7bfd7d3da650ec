#include "variz/common/convert.hpp"

#include <libyuv.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "kmr_common/log/log.hpp"
#include "variz/common/codec_base.hpp"
#include "variz/common/plane_scale.hpp"
#include "variz/common/yuv_rows.hpp"

namespace variz {
namespace {

const kmr_common::log::Logger logger{"variz::common"};
constexpr std::string_view kModule = "variz::common::convert";

uint64_t align64(uint64_t x) { return (x + 63) & ~uint64_t{63}; }

kmr_common::Status yuv_call(int r, std::source_location loc = std::source_location::current()) {
  if (r != 0) return kmr_common::make_error(errcode_text(r, kModule, loc));
  return {};
}

kmr_common::Error unsupported(Pixfmt from, Pixfmt to) {
  return kmr_common::make_error(
      fmt::format("unsupported pixfmt conversion: {} -> {}", pixfmt_name(from), pixfmt_name(to)));
}

uint32_t stride_at(const EncodeYuvFormat& f, size_t i) { return i < f.stride.size() ? f.stride[i] : 0; }

// The layout must hold the source's rows; a short stride would let rows run
// into the next plane or past the buffer.
kmr_common::Status check_layout(const EncodeYuvFormat& f, uint32_t src_w) {
  size_t planes = f.pixfmt == Pixfmt::I444 ? 3 : 2;
  if (f.stride.size() < planes) return kmr_common::make_error("yuv layout has too few strides");
  uint64_t chroma_w = (uint64_t{src_w} + 1) / 2;
  uint64_t need[3] = {src_w, chroma_w, chroma_w};
  if (f.pixfmt == Pixfmt::NV12) need[1] = chroma_w * 2;
  if (f.pixfmt == Pixfmt::I444) need[1] = need[2] = src_w;
  for (size_t i = 0; i < planes; ++i) {
    if (f.stride[i] < need[i]) return kmr_common::make_error("yuv layout stride too small");
  }
  return {};
}

}  // namespace

std::string_view pixfmt_name(Pixfmt f) {
  switch (f) {
    case Pixfmt::BGRA: return "BGRA";
    case Pixfmt::RGBA: return "RGBA";
    case Pixfmt::RGB565LE: return "RGB565LE";
    case Pixfmt::I420: return "I420";
    case Pixfmt::NV12: return "NV12";
    case Pixfmt::I444: return "I444";
  }
  return "Unknown";
}

size_t yuv_layout_size(const EncodeYuvFormat& f) {
  uint64_t h = f.h;
  uint64_t ch = (h + 1) / 2;
  uint64_t end = uint64_t{stride_at(f, 0)} * h;
  switch (f.pixfmt) {
    case Pixfmt::I420:
      end = std::max({end, f.u + uint64_t{stride_at(f, 1)} * ch, f.v + uint64_t{stride_at(f, 1)} * ch});
      break;
    case Pixfmt::NV12:
      end = std::max(end, f.u + uint64_t{stride_at(f, 1)} * ch);
      break;
    case Pixfmt::I444:
      end = std::max({end, f.u + uint64_t{stride_at(f, 1)} * h, f.v + uint64_t{stride_at(f, 2)} * h});
      break;
    default:
      break;
  }
  return static_cast<size_t>(end);
}

kmr_common::Status convert_to_yuv(const PixelFrame& src, const EncodeYuvFormat& fmt, std::vector<uint8_t>& dst,
                                  std::vector<uint8_t>& tmp) {
  if (fmt.w < src.width || fmt.h < src.height) {
    return kmr_common::make_error(fmt::format("src rect > dst rect: ({}, {}) > ({},{})", src.width, src.height,
                                              fmt.w, fmt.h));
  }
  uint32_t bpp = 0;
  if (src.pixfmt == Pixfmt::BGRA || src.pixfmt == Pixfmt::RGBA) bpp = 4;
  if (src.pixfmt == Pixfmt::RGB565LE) bpp = 2;
  bool dst_ok = fmt.pixfmt == Pixfmt::I420 || fmt.pixfmt == Pixfmt::NV12 || fmt.pixfmt == Pixfmt::I444;
  if (bpp == 0 || !dst_ok) return unsupported(src.pixfmt, fmt.pixfmt);

  uint64_t row = uint64_t{src.width} * bpp;
  if (src.stride < row) return kmr_common::make_error(fmt::format("src_stride too small: {} < {}", src.stride, row));
  if (src.data.size() < uint64_t{src.stride} * src.height) {
    return kmr_common::make_error(
        fmt::format("wrong src len, {} < {} * {}", src.data.size(), src.stride, src.height));
  }
  if (src.stride > static_cast<uint32_t>(std::numeric_limits<int>::max()) ||
      src.height > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
    return kmr_common::make_error("source frame too large");
  }
  KMR_TRY(check_layout(fmt, src.width));

  const uint64_t s0 = fmt.stride[0], s1 = fmt.stride[1], s2 = stride_at(fmt, 2);
  uint64_t size = 0;
  switch (fmt.pixfmt) {
    case Pixfmt::I420: size = s0 * fmt.h * 2; break;
    case Pixfmt::NV12: size = (align64(s0) + align64(s1 / 2)) * align64(fmt.h); break;
    default: size = align64(fmt.h) * (align64(s0) + align64(s1) + align64(s2)); break;
  }
  // Never smaller than the planes themselves: for tiny heights the rounded
  // sizes above end before the chroma planes do.
  size = std::max<uint64_t>(size, yuv_layout_size(fmt));
  dst.resize(size);

  const int w = static_cast<int>(src.width), h = static_cast<int>(src.height), ss = static_cast<int>(src.stride);
  const uint8_t* s = src.data.data();
  uint8_t* y = dst.data();
  uint8_t* u = dst.data() + fmt.u;
  uint8_t* v = dst.data() + fmt.v;
  const int is0 = static_cast<int>(s0), is1 = static_cast<int>(s1), is2 = static_cast<int>(s2);

  // Two-step conversions go through ARGB in tmp.
  auto to_argb = [&](const uint8_t*& argb, int& argb_stride) -> kmr_common::Status {
    if (src.pixfmt == Pixfmt::RGB565LE) {
      tmp.resize(uint64_t{src.width} * 4 * src.height);
      argb_stride = w * 4;
      KMR_TRY(yuv_call(libyuv::RGB565ToARGB(s, ss, tmp.data(), argb_stride, w, h)));
    } else {
      tmp.resize(src.data.size());
      argb_stride = ss;
      KMR_TRY(yuv_call(libyuv::ABGRToARGB(s, ss, tmp.data(), argb_stride, w, h)));
    }
    argb = tmp.data();
    return {};
  };

  switch (fmt.pixfmt) {
    case Pixfmt::I420:
      if (src.pixfmt == Pixfmt::BGRA) return yuv_call(libyuv::ARGBToI420(s, ss, y, is0, u, is1, v, is1, w, h));
      if (src.pixfmt == Pixfmt::RGBA) return yuv_call(libyuv::ABGRToI420(s, ss, y, is0, u, is1, v, is1, w, h));
      return yuv_call(libyuv::RGB565ToI420(s, ss, y, is0, u, is1, v, is1, w, h));
    case Pixfmt::NV12: {
      if (src.pixfmt == Pixfmt::BGRA) return yuv_call(libyuv::ARGBToNV12(s, ss, y, is0, u, is1, w, h));
      if (src.pixfmt == Pixfmt::RGBA) return yuv_call(libyuv::ABGRToNV12(s, ss, y, is0, u, is1, w, h));
      const uint8_t* argb = nullptr;
      int as = 0;
      KMR_TRY(to_argb(argb, as));
      return yuv_call(libyuv::ARGBToNV12(argb, as, y, is0, u, is1, w, h));
    }
    default: {
      if (src.pixfmt == Pixfmt::BGRA) return yuv_call(libyuv::ARGBToI444(s, ss, y, is0, u, is1, v, is2, w, h));
      const uint8_t* argb = nullptr;
      int as = 0;
      KMR_TRY(to_argb(argb, as));
      return yuv_call(libyuv::ARGBToI444(argb, as, y, is0, u, is1, v, is2, w, h));
    }
  }
}

kmr_common::Status convert_pixfmt(const PixelFrame& src, Pixfmt target, std::vector<uint8_t>& dst) {
  if (src.pixfmt == target) {
    dst.insert(dst.end(), src.data.begin(), src.data.end());
    return {};
  }
  bool swap = (src.pixfmt == Pixfmt::BGRA && target == Pixfmt::RGBA) ||
              (src.pixfmt == Pixfmt::RGBA && target == Pixfmt::BGRA);
  if (!swap) return unsupported(src.pixfmt, target);
  // libyuv reads stride x height bytes; a short frame must not be read past its end.
  if (src.stride < uint64_t{src.width} * 4 || src.data.size() < uint64_t{src.stride} * src.height ||
      src.stride > static_cast<uint32_t>(std::numeric_limits<int>::max()) ||
      src.height > static_cast<uint32_t>(std::numeric_limits<int>::max())) {
    return kmr_common::make_error(fmt::format("wrong src len, {} < {} * {}", src.data.size(), src.stride, src.height));
  }
  dst.resize(src.data.size());
  const int ss = static_cast<int>(src.stride);
  return yuv_call(libyuv::ABGRToARGB(src.data.data(), ss, dst.data(), ss, static_cast<int>(src.width),
                                     static_cast<int>(src.height)));
}

kmr_common::Result<EncodeInput> frame_to_encode_input(const CaptureFrame& frame, const EncodeYuvFormat& fmt,
                                                      std::vector<uint8_t>& dst, std::vector<uint8_t>& tmp) {
  if (const auto* tex = std::get_if<TextureFrame>(&frame)) return EncodeInput{*tex};
  KMR_TRY(convert_to_yuv(std::get<PixelFrame>(frame), fmt, dst, tmp));
  return EncodeInput{std::span<const uint8_t>(dst)};
}

std::string_view image_format_name(ImageFormat f) {
  switch (f) {
    case ImageFormat::Raw: return "Raw";
    case ImageFormat::ABGR: return "ABGR";
    case ImageFormat::ARGB: return "ARGB";
  }
  return "Unknown";
}

uint32_t bytes_per_pixel(ImageFormat f) { return f == ImageFormat::Raw ? 3 : 4; }

uint32_t ImageRgb::stride() const {
  uint64_t a = align == 0 ? 1 : align;
  uint64_t row = uint64_t{w} * bytes_per_pixel(fmt);
  return static_cast<uint32_t>((row + a - 1) / a * a);
}

kmr_common::Status check_picture_size(uint64_t w, uint64_t h) {
  if (w > kMaxPictureSide || h > kMaxPictureSide || w * h > kMaxPicturePixels) {
    return kmr_common::make_error(fmt::format("picture size {}x{} exceeds the limit", w, h));
  }
  return {};
}

bool shown_part_usable(const ShownPart& p) {
  if (p.source_w == 0 || p.source_h == 0 || p.whole_w == 0 || p.whole_h == 0 || p.w == 0 || p.h == 0) return false;
  if (p.whole_w > kMaxScaledSide || p.whole_h > kMaxScaledSide) return false;
  if (!check_picture_size(p.whole_w, p.whole_h).ok()) return false;
  return uint64_t{p.x} + p.w <= p.whole_w && uint64_t{p.y} + p.h <= p.whole_h;
}

namespace {

// The picture in rgb's layout, whole.
void convert_whole(const YuvPicture& pic, ImageFormat fmt, uint8_t* d, int ds, int w, int h) {
  const uint8_t *y = pic.planes[0], *u = pic.planes[1], *v = pic.planes[2];
  const int ys = pic.strides[0], us = pic.strides[1], vs = pic.strides[2];
  // The result codes are not acted on: the picture and buffer are known good here.
  if (pic.pixfmt == Pixfmt::I444) {
    if (fmt == ImageFormat::ABGR) libyuv::I444ToABGR(y, ys, u, us, v, vs, d, ds, w, h);
    if (fmt == ImageFormat::ARGB) libyuv::I444ToARGB(y, ys, u, us, v, vs, d, ds, w, h);
    return;
  }
  if (fmt == ImageFormat::Raw) {
    libyuv::I420ToRAW(y, ys, u, us, v, vs, d, ds, w, h);
    return;
  }
  const Rgb32Order order = fmt == ImageFormat::ARGB ? Rgb32Order::Bgra : Rgb32Order::Rgba;
  const auto at = [](auto* p, int stride, int row) { return p + ptrdiff_t{stride} * row; };
  for (int j = 0; j < h; j += 2) {
    const bool pair = j + 1 < h;
    yuv420_rows_to_rgb32(at(y, ys, j), pair ? at(y, ys, j + 1) : nullptr, at(u, us, j / 2), at(v, vs, j / 2),
                         at(d, ds, j), pair ? at(d, ds, j + 1) : nullptr, static_cast<uint32_t>(w), order);
  }
}

// One or two rows of a part, w pixels, whose sources start at the even
// column x0 and that starts lead (0 or 1) past it. From an odd column its
// first pixel comes from a two-pixel conversion and the rest is made in
// place from x0 + 2, so no row is converted aside and copied.
void rows_from_column(const uint8_t* y0, const uint8_t* y1, const uint8_t* u, const uint8_t* v, uint8_t* d0,
                      uint8_t* d1, uint32_t w, uint32_t lead, Rgb32Order order) {
  if (lead == 0) {
    yuv420_rows_to_rgb32(y0, y1, u, v, d0, d1, w, order);
    return;
  }
  uint8_t first[16];
  yuv420_rows_to_rgb32(y0, y1, u, v, first, y1 != nullptr ? first + 8 : nullptr, 2, order);
  std::memcpy(d0, first + 4, 4);
  if (d1 != nullptr) std::memcpy(d1, first + 12, 4);
  if (w > 1)
    yuv420_rows_to_rgb32(y0 + 2, y1 != nullptr ? y1 + 2 : nullptr, u + 1, v + 1, d0 + 4, d1 != nullptr ? d1 + 4 : nullptr,
                         w - 1, order);
}

// The same for rows of the picture halved each way.
void halved_rows_from_column(const HalvedRows& src, uint8_t* d0, uint8_t* d1, uint32_t w, uint32_t lead,
                             Rgb32Order order) {
  if (lead == 0) {
    yuv420_halved_rows_to_rgb32(src, d0, d1, w, order);
    return;
  }
  uint8_t first[16];
  yuv420_halved_rows_to_rgb32(src, first, d1 != nullptr ? first + 8 : nullptr, 2, order);
  std::memcpy(d0, first + 4, 4);
  if (d1 != nullptr) std::memcpy(d1, first + 12, 4);
  if (w > 1) {
    HalvedRows rest = src;
    for (const uint8_t*& p : rest.y) p = p != nullptr ? p + 4 : nullptr;
    for (const uint8_t*& p : rest.u) p += 2;
    for (const uint8_t*& p : rest.v) p += 2;
    yuv420_halved_rows_to_rgb32(rest, d0 + 4, d1 != nullptr ? d1 + 4 : nullptr, w - 1, order);
  }
}

// The rectangle (x, y, w, h) of a picture already at the shown scale. A 4:2:0
// part that starts on an odd column or row is converted from the even column
// and row pair before it, so that each pixel meets its own chroma sample.
void convert_part(const YuvPicture& pic, ImageFormat fmt, const ShownPart& part, uint8_t* d, int ds) {
  const bool i444 = pic.pixfmt == Pixfmt::I444;
  const auto at = [&](int plane, uint32_t x, uint32_t y) {
    return pic.planes[plane] + ptrdiff_t{pic.strides[plane]} * y + x;
  };
  const int w = static_cast<int>(part.w), h = static_cast<int>(part.h);
  if (i444 || (part.x % 2 == 0 && part.y % 2 == 0)) {
    const uint32_t cx = i444 ? part.x : part.x / 2, cy = i444 ? part.y : part.y / 2;
    YuvPicture sub = pic;
    sub.planes[0] = at(0, part.x, part.y);
    sub.planes[1] = at(1, cx, cy);
    sub.planes[2] = at(2, cx, cy);
    convert_whole(sub, fmt, d, ds, w, h);
    return;
  }
  const uint32_t x0 = part.x & ~1u, lead = part.x - x0;
  const Rgb32Order order = fmt == ImageFormat::ARGB ? Rgb32Order::Bgra : Rgb32Order::Rgba;
  for (uint32_t j = 0; j < part.h;) {
    const uint32_t yy = part.y + j;
    // Rows 2k and 2k + 1 share chroma row k.
    const bool pair = yy % 2 == 0 && j + 1 < part.h;
    const uint8_t* y0 = at(0, x0, yy);
    const uint8_t* y1 = pair ? at(0, x0, yy + 1) : nullptr;
    const uint8_t* u = at(1, x0 / 2, yy / 2);
    const uint8_t* v = at(2, x0 / 2, yy / 2);
    uint8_t* out0 = d + ptrdiff_t{ds} * j;
    uint8_t* out1 = pair ? out0 + ds : nullptr;
    rows_from_column(y0, y1, u, v, out0, out1, part.w, lead, order);
    j += pair ? 2 : 1;
  }
}

// A 4:2:0 part of the picture halved each way (of even size), averaged and
// converted a row or two at a time; the same pixels as convert_scaled_rows.
void convert_halved_rows(const YuvPicture& pic, Rgb32Order order, const ShownPart& part, uint8_t* d, int ds) {
  const uint32_t x0 = part.x & ~1u, lead = part.x - x0;
  const auto at = [&](int plane, uint32_t row, uint32_t col) {
    return pic.planes[plane] + ptrdiff_t{pic.strides[plane]} * row + col;
  };
  for (uint32_t j = 0; j < part.h;) {
    const uint32_t yy = part.y + j;
    const bool pair = yy % 2 == 0 && j + 1 < part.h;
    // Scaled row yy averages luma rows 2 yy and 2 yy + 1; chroma row yy / 2
    // averages chroma rows yy & ~1 and the next.
    const uint32_t cy = yy & ~1u;
    HalvedRows src;
    for (uint32_t k = 0; k < (pair ? 4u : 2u); ++k) src.y[k] = at(0, 2 * yy + k, 2 * x0);
    src.u[0] = at(1, cy, x0), src.u[1] = at(1, cy + 1, x0);
    src.v[0] = at(2, cy, x0), src.v[1] = at(2, cy + 1, x0);
    uint8_t* out0 = d + ptrdiff_t{ds} * j;
    uint8_t* out1 = pair ? out0 + ds : nullptr;
    halved_rows_from_column(src, out0, out1, part.w, lead, order);
    j += pair ? 2 : 1;
  }
}

// A 4:2:0 part scaled and converted a row at a time: each pair of scaled
// luma rows, and the chroma row they share, is made into a few kilobytes
// and converted while it is still in the cache, so no scaled plane is
// written. The same pixels as scaling the planes whole, then convert_part.
// False when the plane scaler does not take these sizes.
bool convert_scaled_rows(const YuvPicture& pic, Rgb32Order order, const ShownPart& part, uint8_t* d, int ds,
                         std::vector<uint8_t>& scratch) {
  const uint32_t cw = (part.whole_w + 1) / 2, ch = (part.whole_h + 1) / 2;
  const uint32_t sw = (pic.w + 1) / 2, sh = (pic.h + 1) / 2;
  // From the part's even column, as convert_part reads it.
  const uint32_t x0 = part.x & ~1u, lead = part.x - x0;
  const uint32_t n = part.x + part.w - x0, cn = (n + 1) / 2;
  // An exact half of luma and chroma both: averaged as it is converted.
  if (pic.w == uint64_t{2} * part.whole_w && pic.h == uint64_t{2} * part.whole_h && part.whole_w % 2 == 0 &&
      part.whole_h % 2 == 0) {
    convert_halved_rows(pic, order, part, d, ds);
    return true;
  }
  const size_t luma_work = plane_scale_work_size(n), chroma_work = plane_scale_work_size(cn);
  scratch.resize(luma_work + chroma_work + 2 * size_t{n} + 2 * size_t{cn});
  uint8_t* const luma_taps = scratch.data();
  uint8_t* const chroma_taps = luma_taps + luma_work;
  uint8_t* const l0 = chroma_taps + chroma_work;
  uint8_t* const l1 = l0 + n;
  uint8_t* const u = l1 + n;
  uint8_t* const v = u + cn;
  PlaneRows luma, chroma;
  if (!luma.set_up(pic.w, pic.h, part.whole_w, part.whole_h, x0, n, luma_taps) ||
      !chroma.set_up(sw, sh, cw, ch, x0 / 2, cn, chroma_taps)) {
    return false;
  }
  for (uint32_t j = 0; j < part.h;) {
    const uint32_t yy = part.y + j;
    // Rows 2k and 2k + 1 of the scaled picture share chroma row k.
    const bool pair = yy % 2 == 0 && j + 1 < part.h;
    if (pair) {
      luma.row_pair(pic.planes[0], pic.strides[0], yy, l0, l1);
    } else {
      luma.row(pic.planes[0], pic.strides[0], yy, l0);
    }
    chroma.row_of_two(pic.planes[1], pic.strides[1], pic.planes[2], pic.strides[2], yy / 2, u, v);
    uint8_t* out0 = d + ptrdiff_t{ds} * j;
    uint8_t* out1 = pair ? out0 + ds : nullptr;
    rows_from_column(l0, pair ? l1 : nullptr, u, v, out0, out1, part.w, lead, order);
    j += pair ? 2 : 1;
  }
  return true;
}

// Sizes the picture's bytes; a buffer more than twice as large (the window
// shows a smaller picture now) is let go rather than kept resident.
void fit_raw(ImageRgb& rgb, uint64_t n) {
  if (rgb.raw.capacity() / 2 > n) rgb.raw = std::vector<uint8_t>();
  rgb.raw.resize(n);
}

}  // namespace

kmr_common::Result<bool> picture_to_rgb(const YuvPicture& pic, ImageRgb& rgb, std::vector<uint8_t>* planes) {
  KMR_TRY(check_picture_size(pic.w, pic.h));
  if (rgb.align == 0 || (rgb.align & (rgb.align - 1)) != 0) {
    return kmr_common::make_error(fmt::format("row alignment {} is not a power of two", rgb.align));
  }
  if (pic.pixfmt == Pixfmt::I444 && rgb.fmt == ImageFormat::Raw) {
    rgb.w = pic.w;
    rgb.h = pic.h;
    rgb.raw.resize(uint64_t{rgb.stride()} * pic.h);
    KMR_LOG_ERROR(logger, "unsupported pixfmt: {}", pixfmt_name(Pixfmt::I444));
    return false;
  }
  rgb.source_w = pic.w;
  rgb.source_h = pic.h;
  // A smaller picture is made here, and a 4:2:0 one grown by up to twice,
  // a row at a time; one grown further, or one whose planes would be scaled
  // whole (larger than the picture's), costs less scaled by the UI.
  const auto grown_rows = [&](const ShownPart& p) {
    return pic.pixfmt == Pixfmt::I420 && p.whole_w >= pic.w && p.whole_h >= pic.h &&
           p.whole_w <= uint64_t{2} * pic.w && p.whole_h <= uint64_t{2} * pic.h;
  };
  const bool scaled = rgb.shown && rgb.fmt != ImageFormat::Raw && rgb.shown->source_w == pic.w &&
                      rgb.shown->source_h == pic.h &&
                      ((rgb.shown->whole_w <= pic.w && rgb.shown->whole_h <= pic.h) || grown_rows(*rgb.shown)) &&
                      shown_part_usable(*rgb.shown);
  if (!scaled) {
    rgb.part.reset();
    rgb.w = pic.w;
    rgb.h = pic.h;
    fit_raw(rgb, uint64_t{rgb.stride()} * pic.h);
    convert_whole(pic, rgb.fmt, rgb.raw.data(), static_cast<int>(rgb.stride()), static_cast<int>(pic.w),
                  static_cast<int>(pic.h));
    return true;
  }
  const ShownPart part = *rgb.shown;
  rgb.part = part;
  rgb.w = part.w;
  rgb.h = part.h;
  fit_raw(rgb, uint64_t{rgb.stride()} * part.h);
  std::vector<uint8_t> own;
  std::vector<uint8_t>& scratch = planes != nullptr ? *planes : own;
  YuvPicture at_scale = pic;
  if (part.whole_w != pic.w || part.whole_h != pic.h) {
    const bool i444 = pic.pixfmt == Pixfmt::I444;
    if (!i444 && convert_scaled_rows(pic, rgb.fmt == ImageFormat::ARGB ? Rgb32Order::Bgra : Rgb32Order::Rgba, part,
                                     rgb.raw.data(), static_cast<int>(rgb.stride()), scratch)) {
      return true;
    }
    // Else scaled once, in the planes: a third to half of the bytes of the
    // RGB picture, and the conversion then makes only what is shown.
    const uint32_t cw = i444 ? part.whole_w : (part.whole_w + 1) / 2;
    const uint32_t ch = i444 ? part.whole_h : (part.whole_h + 1) / 2;
    const uint32_t sw = i444 ? pic.w : (pic.w + 1) / 2, sh = i444 ? pic.h : (pic.h + 1) / 2;
    const size_t luma = size_t{part.whole_w} * part.whole_h, chroma = size_t{cw} * ch;
    // What the conversion of the part reads: from its even column and row
    // (see convert_part), and in 4:2:0 the chroma samples those cover.
    const uint32_t x0 = i444 ? part.x : part.x & ~1u, y0 = i444 ? part.y : part.y & ~1u;
    const PlaneRect luma_rect{x0, y0, part.x + part.w - x0, part.y + part.h - y0};
    const PlaneRect chroma_rect =
        i444 ? luma_rect
             : PlaneRect{x0 / 2, y0 / 2, (part.x + part.w + 1) / 2 - x0 / 2, (part.y + part.h + 1) / 2 - y0 / 2};
    const bool ours = plane_scale_fits(pic.w, pic.h, part.whole_w, part.whole_h) &&
                      plane_scale_fits(sw, sh, cw, ch);
    const size_t work = ours ? plane_scale_work_size(luma_rect.w) : 0;
    scratch.resize(luma + 2 * chroma + work);
    uint8_t* y = scratch.data();
    uint8_t* u = y + luma;
    uint8_t* v = u + chroma;
    const int ww = static_cast<int>(part.whole_w), wh = static_cast<int>(part.whole_h), cs = static_cast<int>(cw);
    const auto plane = [&](int i, uint8_t* to, uint32_t w, uint32_t h, uint32_t dw, uint32_t dh, PlaneRect r) {
      return scale_plane_down(pic.planes[i], pic.strides[i], w, h, to, static_cast<int>(dw), dw, dh, r,
                              v + chroma);
    };
    if (!ours || !plane(0, y, pic.w, pic.h, part.whole_w, part.whole_h, luma_rect) ||
        !plane(1, u, sw, sh, cw, ch, chroma_rect) || !plane(2, v, sw, sh, cw, ch, chroma_rect)) {
      const auto scale = i444 ? libyuv::I444Scale : libyuv::I420Scale;
      scale(pic.planes[0], pic.strides[0], pic.planes[1], pic.strides[1], pic.planes[2], pic.strides[2],
            static_cast<int>(pic.w), static_cast<int>(pic.h), y, ww, u, cs, v, cs, ww, wh, libyuv::kFilterBilinear);
    }
    at_scale.w = part.whole_w;
    at_scale.h = part.whole_h;
    at_scale.planes[0] = y;
    at_scale.planes[1] = u;
    at_scale.planes[2] = v;
    at_scale.strides[0] = ww;
    at_scale.strides[1] = cs;
    at_scale.strides[2] = cs;
  }
  convert_part(at_scale, rgb.fmt, part, rgb.raw.data(), static_cast<int>(rgb.stride()));
  return true;
}

}  // namespace variz
