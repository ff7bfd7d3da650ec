// Encode/decode round trips of the moving desktop scene, shared by the codec tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "tests/variz/desktop_scene.hpp"
#include "variz/common/codec_base.hpp"
#include "variz/common/convert.hpp"

namespace variz::testing {

struct RoundTrip {
  std::vector<std::vector<EncodedPacket>> packets;  // per frame
  double min_psnr = 99.0;
  int pictures = 0;
  Pixfmt decoded = Pixfmt::I420;
};

// Enc: encode(span, ms) and yuvfmt(); Dec: decode(span) and flush().
template <class Enc, class Dec>
RoundTrip round_trip(Enc& enc, Dec& dec, uint32_t w, uint32_t h, int frames) {
  RoundTrip rt;
  DesktopScene scene(w, h);
  std::vector<uint8_t> yuv, tmp;
  for (int n = 0; n < frames; ++n) {
    const PixelFrame& src = scene.frame(static_cast<uint32_t>(n));
    EXPECT_TRUE(convert_to_yuv(src, enc.yuvfmt(), yuv, tmp).ok());
    auto packets = enc.encode(yuv, n * 33);
    if (!packets.ok()) {
      ADD_FAILURE() << "frame " << n << ": " << packets.error();
      return rt;
    }
    std::optional<YuvPicture> last;
    for (const auto& p : *packets) {
      auto pic = dec.decode(p.data.span());
      EXPECT_TRUE(pic.ok()) << pic.error();
      if (pic.ok() && *pic) last = *pic;
    }
    auto flushed = dec.flush();
    EXPECT_TRUE(flushed.ok());
    if (flushed.ok() && *flushed) last = *flushed;
    rt.packets.push_back(*packets);
    if (!last) continue;
    // A picture of another size would be compared out of bounds below.
    EXPECT_EQ(last->w, w) << "frame " << n;
    EXPECT_EQ(last->h, h) << "frame " << n;
    if (last->w != w || last->h != h) return rt;
    ++rt.pictures;
    rt.decoded = last->pixfmt;
    ImageRgb rgb;
    rgb.fmt = ImageFormat::ARGB;  // libyuv ARGB is BGRA in memory, like the scene
    rgb.align = 64;
    EXPECT_TRUE(picture_to_rgb(*last, rgb).ok());
    rt.min_psnr = std::min(rt.min_psnr, psnr_bgra(src.data.data(), src.stride, rgb.raw.data(), rgb.stride(), w, h));
  }
  return rt;
}

}  // namespace variz::testing
