// A VP9 frame as a viewer would show it, for tests that check what a
// server sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "variz/common/convert.hpp"
#include "variz/common/vpxcodec.hpp"

namespace variz::testing {

// The frame decoded by a fresh decoder to ARGB (BGRA bytes); nothing when it
// does not decode to a picture on its own (a key frame does).
inline std::optional<ImageRgb> decode_vp9_argb(std::span<const uint8_t> frame) {
  auto dec = VpxDecoder::create(VpxVideoCodecId::VP9);
  if (!dec.ok()) return std::nullopt;
  auto pic = (*dec)->decode(frame);
  if (!pic.ok() || !pic->has_value()) return std::nullopt;
  ImageRgb rgb;
  rgb.fmt = ImageFormat::ARGB;
  if (!picture_to_rgb(**pic, rgb).ok()) return std::nullopt;
  return rgb;
}

}  // namespace variz::testing
