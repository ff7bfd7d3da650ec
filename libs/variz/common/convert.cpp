#include "variz/common/convert.hpp"

#include <libyuv.h>

#include <algorithm>
#include <limits>

#include "kmr_common/log/log.hpp"
#include "variz/common/codec_base.hpp"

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

kmr_common::Result<bool> picture_to_rgb(const YuvPicture& pic, ImageRgb& rgb) {
  KMR_TRY(check_picture_size(pic.w, pic.h));
  if (rgb.align == 0 || (rgb.align & (rgb.align - 1)) != 0) {
    return kmr_common::make_error(fmt::format("row alignment {} is not a power of two", rgb.align));
  }
  rgb.w = pic.w;
  rgb.h = pic.h;
  const uint32_t stride = rgb.stride();
  rgb.raw.resize(uint64_t{stride} * pic.h);
  const int w = static_cast<int>(pic.w), h = static_cast<int>(pic.h), ds = static_cast<int>(stride);
  const uint8_t *y = pic.planes[0], *u = pic.planes[1], *v = pic.planes[2];
  const int ys = pic.strides[0], us = pic.strides[1], vs = pic.strides[2];
  uint8_t* d = rgb.raw.data();
  // The result codes are not acted on: the picture and buffer are known good here.
  if (pic.pixfmt == Pixfmt::I444) {
    switch (rgb.fmt) {
      case ImageFormat::Raw:
        KMR_LOG_ERROR(logger, "unsupported pixfmt: {}", pixfmt_name(Pixfmt::I444));
        return false;
      case ImageFormat::ABGR: libyuv::I444ToABGR(y, ys, u, us, v, vs, d, ds, w, h); break;
      case ImageFormat::ARGB: libyuv::I444ToARGB(y, ys, u, us, v, vs, d, ds, w, h); break;
    }
    return true;
  }
  switch (rgb.fmt) {
    case ImageFormat::Raw: libyuv::I420ToRAW(y, ys, u, us, v, vs, d, ds, w, h); break;
    case ImageFormat::ABGR: libyuv::I420ToABGR(y, ys, u, us, v, vs, d, ds, w, h); break;
    case ImageFormat::ARGB: libyuv::I420ToARGB(y, ys, u, us, v, vs, d, ds, w, h); break;
  }
  return true;
}

}  // namespace variz
