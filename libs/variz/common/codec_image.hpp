// What the libvpx and libaom wrappers share: their configuration and image
// structures have the same member names, so one template serves both.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "kmr_common/base/result.hpp"
#include "variz/common/codec_base.hpp"
#include "variz/common/convert.hpp"

namespace variz::codec_image {

// Quantizers and target bitrate of an encoder configuration for a quality ratio.
template <class EncCfg>
void apply_quality(EncCfg& c, QuantizerRange q, float quality, uint32_t width, uint32_t height) {
  c.rc_min_quantizer = q.min_q;
  c.rc_max_quantizer = q.max_q;
  c.rc_target_bitrate = target_bitrate(quality, width, height);
}

// Applies a quality to a copy of the live configuration; the live one changes
// only once the codec took the copy (`set`, a Status).
template <class EncCfg, class Set>
kmr_common::Status change_quality(EncCfg& live, QuantizerRange q, float quality, uint32_t width, uint32_t height,
                                  Set set) {
  EncCfg c = live;
  apply_quality(c, q, quality, width, height);
  KMR_TRY(set(c));
  live = c;
  return {};
}

// The plane layout an encoder reads, taken from an image wrapped around a
// placeholder; `strides` is how many of the image's strides are handed on.
template <class Image>
EncodeYuvFormat layout_of(const Image& img, bool i444, int strides, int plane_y, int plane_u, int plane_v) {
  EncodeYuvFormat f;
  f.pixfmt = i444 ? Pixfmt::I444 : Pixfmt::I420;
  f.w = img.w;
  f.h = img.h;
  for (int i = 0; i < strides; ++i) f.stride.push_back(static_cast<uint32_t>(img.stride[i]));
  f.u = static_cast<uint32_t>(img.planes[plane_u] - img.planes[plane_y]);
  f.v = static_cast<uint32_t>(img.planes[plane_v] - img.planes[plane_y]);
  return f;
}

// A decoded image as a picture, refusing formats and sizes we never show.
template <class Image, class Fmt>
kmr_common::Result<std::optional<YuvPicture>> picture_of(const Image* last, Fmt i420, Fmt i444) {
  if (!last) return std::optional<YuvPicture>{};
  YuvPicture pic;
  if (last->fmt == i420) {
    pic.pixfmt = Pixfmt::I420;
  } else if (last->fmt == i444) {
    pic.pixfmt = Pixfmt::I444;
  } else {
    return kmr_common::make_error(fmt::format("unsupported decoded image format {}", static_cast<int>(last->fmt)));
  }
  KMR_TRY(check_picture_size(last->d_w, last->d_h));
  pic.w = last->d_w;
  pic.h = last->d_h;
  for (int i = 0; i < 3; ++i) {
    pic.planes[i] = last->planes[i];
    pic.strides[i] = last->stride[i];
  }
  return std::optional<YuvPicture>{pic};
}

}  // namespace variz::codec_image
