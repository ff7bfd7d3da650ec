// Camera frames to RGBA: MJPEG through libjpeg-turbo, YUYV, NV12 and 24-bit
// RGB through libyuv (BT.601).
#include <libyuv.h>
#include <turbojpeg.h>

#include <memory>

#include "variz/capture/camera.hpp"
#include "variz/common/convert.hpp"

namespace variz::camera {

namespace {

using kmr_common::make_error;

struct TjDeleter {
  void operator()(void* h) const { tjDestroy(h); }
};
using TjPtr = std::unique_ptr<void, TjDeleter>;

kmr_common::Status check_planes(const RawFrame& f, uint64_t min_stride, uint64_t bytes) {
  if (f.stride < min_stride) return make_error("row stride " + std::to_string(f.stride) + " is too small");
  if (f.data.size() < bytes) return make_error("frame has " + std::to_string(f.data.size()) + " bytes, needs " +
                                               std::to_string(bytes));
  return {};
}

kmr_common::Status decode_mjpeg(const RawFrame& f, std::vector<uint8_t>& rgba) {
  TjPtr tj(tjInitDecompress());
  if (!tj) return make_error("turbojpeg: " + std::string(tjGetErrorStr()));
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), f.data.data(), static_cast<unsigned long>(f.data.size()), &w, &h, &subsamp,
                          &colorspace) != 0)
    return make_error("turbojpeg: " + std::string(tjGetErrorStr2(tj.get())));
  // The buffer is sized from the format, never from what the stream claims.
  if (static_cast<uint32_t>(w) != f.width || static_cast<uint32_t>(h) != f.height)
    return make_error("JPEG picture is " + std::to_string(w) + "x" + std::to_string(h) + ", the format says " +
                      std::to_string(f.width) + "x" + std::to_string(f.height));
  if (tjDecompress2(tj.get(), f.data.data(), static_cast<unsigned long>(f.data.size()), rgba.data(), w, w * 4, h,
                    TJPF_RGBA, TJFLAG_FASTDCT) != 0)
    return make_error("turbojpeg: " + std::string(tjGetErrorStr2(tj.get())));
  return {};
}

}  // namespace

kmr_common::Status decode_to_rgba(const RawFrame& f, std::vector<uint8_t>& rgba) {
  if (f.width == 0 || f.height == 0) return make_error("empty frame");
  KMR_TRY(check_picture_size(f.width, f.height));
  const uint64_t w = f.width, h = f.height;
  rgba.resize(static_cast<size_t>(w * h * 4));
  const int iw = static_cast<int>(w), ih = static_cast<int>(h), out_stride = static_cast<int>(w * 4);
  const int in_stride = static_cast<int>(f.stride);
  int r = 0;
  switch (f.format) {
    case RawFormat::MJPEG:
      return decode_mjpeg(f, rgba);
    case RawFormat::YUYV:
      KMR_TRY(check_planes(f, w * 2, uint64_t{f.stride} * h));
      // libyuv's ARGB is B,G,R,A in memory; ABGR is R,G,B,A.
      r = libyuv::YUY2ToARGB(f.data.data(), in_stride, rgba.data(), out_stride, iw, ih);
      if (r == 0) r = libyuv::ARGBToABGR(rgba.data(), out_stride, rgba.data(), out_stride, iw, ih);
      break;
    case RawFormat::NV12: {
      KMR_TRY(check_planes(f, w + (w & 1), uint64_t{f.stride} * h + uint64_t{f.stride} * ((h + 1) / 2)));
      const uint8_t* uv = f.data.data() + static_cast<size_t>(f.stride) * h;
      r = libyuv::NV12ToABGR(f.data.data(), in_stride, uv, in_stride, rgba.data(), out_stride, iw, ih);
      break;
    }
    case RawFormat::RGB24:
      KMR_TRY(check_planes(f, w * 3, uint64_t{f.stride} * h));
      // V4L2's RGB3 is R,G,B in memory, libyuv's RAW.
      r = libyuv::RAWToARGB(f.data.data(), in_stride, rgba.data(), out_stride, iw, ih);
      if (r == 0) r = libyuv::ARGBToABGR(rgba.data(), out_stride, rgba.data(), out_stride, iw, ih);
      break;
  }
  if (r != 0) return make_error("libyuv conversion failed: " + std::to_string(r));
  return {};
}

}  // namespace variz::camera
