// Capture -> VP9 encode -> decode -> picture, over a moving Xvfb screen.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/linux/x11_capture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/src/platform/x_painter.hpp"
#include "tests/variz/desktop_scene.hpp"
#include "variz/common/convert.hpp"
#include "variz/common/vpxcodec.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kW = 1280, kH = 720;

// Draws the same boxes on the X screen and into the expected BGRA picture.
class Scene {
 public:
  explicit Scene(testing::XPainter& paint) : paint_(paint), expected_(static_cast<size_t>(kW) * kH * 4) {}

  void draw(int n) {
    fill(0, 0, kW, kH, 0x336699);
    for (int row = 0; row < 20; ++row)  // a page of "text" that scrolls
      for (int col = 0; col < 30; ++col)
        if ((row * 7 + col * 3) % 5 != 0)
          fill(60 + col * 20, 80 + row * 24 - n * 6, 14, 12, 0x202020 + 0x030303u * static_cast<uint32_t>(col));
    fill(static_cast<uint32_t>(40 + n * 70), 300, 240, 160, 0xffcc00);  // a moving window
    fill(0, kH - 40, kW, 40, 0xeeeeee);                                 // a task bar
  }
  const std::vector<uint8_t>& expected() const { return expected_; }

 private:
  void fill(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t rgb) {
    paint_.fill(static_cast<int16_t>(x), static_cast<int16_t>(y), static_cast<uint16_t>(w), static_cast<uint16_t>(h),
                rgb);
    uint32_t word = testing::bgra_word(rgb);
    for (uint32_t j = y; j < std::min(y + h, kH); ++j)
      for (uint32_t i = x; i < std::min(x + w, kW); ++i)
        std::memcpy(&expected_[(static_cast<size_t>(j) * kW + i) * 4], &word, 4);
  }

  testing::XPainter& paint_;
  std::vector<uint8_t> expected_;
};

TEST(CaptureToVp9, DecodedPictureIsWhatWasDrawn) {
  auto xvfb = fakes::XvfbServer::start({.screen = "1280x720x24"});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  testing::XPainter paint((*xvfb)->display());
  ASSERT_TRUE(paint.ok());
  auto conn = x11::connect((*xvfb)->display());
  ASSERT_TRUE(conn.ok()) << conn.error();
  auto primary = variz::CaptureDisplay::primary(x11::list_monitors(*conn));
  auto cap = x11::X11DisplayCapturer::create((*xvfb)->display(), primary.id());
  ASSERT_TRUE(cap.ok()) << cap.error();
  ASSERT_EQ((*cap)->width(), kW);

  auto enc = variz::VpxEncoder::create(variz::VpxEncoderConfig{kW, kH, 1.0f, variz::VpxVideoCodecId::VP9, {}}, false);
  ASSERT_TRUE(enc.ok()) << enc.error();
  auto dec = variz::VpxDecoder::create(variz::VpxVideoCodecId::VP9);
  ASSERT_TRUE(dec.ok()) << dec.error();

  Scene scene(paint);
  std::vector<uint8_t> yuv, tmp;
  int pictures = 0;
  for (int n = 0; n < 10; ++n) {
    scene.draw(n);
    ASSERT_TRUE((*cap)->wait_fresh_frame(10s));
    auto frame = (*cap)->frame(0ms);
    ASSERT_TRUE(frame.ok()) << "frame " << n << ": " << frame.error();
    const auto& pixels = std::get<variz::PixelFrame>(*frame);
    ASSERT_EQ(pixels.width, kW);
    ASSERT_EQ(pixels.height, kH);

    ASSERT_TRUE(variz::convert_to_yuv(pixels, (*enc)->yuvfmt(), yuv, tmp).ok());
    auto packets = (*enc)->encode(yuv, n * 33);
    ASSERT_TRUE(packets.ok()) << packets.error();
    std::optional<variz::YuvPicture> last;
    for (const auto& p : *packets) {
      auto pic = (*dec)->decode(p.data.span());
      ASSERT_TRUE(pic.ok()) << pic.error();
      if (*pic) last = *pic;
    }
    if (!last) continue;
    ++pictures;
    variz::ImageRgb rgb;
    rgb.fmt = variz::ImageFormat::ARGB;  // B, G, R, A in memory, like the capture
    rgb.align = 64;
    ASSERT_TRUE(variz::picture_to_rgb(*last, rgb).ok());
    double psnr = variz::testing::psnr_bgra(scene.expected().data(), kW * 4, rgb.raw.data(), rgb.stride(), kW, kH);
    EXPECT_GT(psnr, 30.0) << "frame " << n;
  }
  EXPECT_GE(pictures, 9);
}

}  // namespace
}  // namespace platform
