#include "variz/common/convert.hpp"

#include <gtest/gtest.h>

#include "kmr_common/log/log.hpp"

namespace variz {
namespace {

EncodeYuvFormat i420_layout(uint32_t w, uint32_t h) {
  return {Pixfmt::I420, w, h, {w, w / 2, w / 2}, w * h, w * h + (w / 2) * (h / 2)};
}

struct Picture {
  std::vector<uint8_t> bytes;
  PixelFrame frame(Pixfmt f) const { return {bytes, width * bpp, width, height, f}; }
  uint32_t width, height, bpp;
};

Picture solid(uint32_t w, uint32_t h, std::vector<uint8_t> pixel) {
  Picture p{{}, w, h, static_cast<uint32_t>(pixel.size())};
  for (size_t i = 0; i < size_t{w} * h; ++i) p.bytes.insert(p.bytes.end(), pixel.begin(), pixel.end());
  return p;
}

TEST(ConvertToYuv, DestinationSizesFollowTheLayout) {
  Picture p = solid(1920, 1080, {0, 0, 0, 255});
  std::vector<uint8_t> dst, tmp;
  ASSERT_TRUE(convert_to_yuv(p.frame(Pixfmt::BGRA), i420_layout(1920, 1080), dst, tmp).ok());
  EXPECT_EQ(dst.size(), 4147200u);

  EncodeYuvFormat nv12{Pixfmt::NV12, 1920, 1080, {1920, 1920}, 1920 * 1080, 0};
  ASSERT_TRUE(convert_to_yuv(p.frame(Pixfmt::BGRA), nv12, dst, tmp).ok());
  EXPECT_EQ(dst.size(), 3133440u);  // (1920 + 960) x 1088
}

TEST(ConvertToYuv, BufferHoldsEveryPlaneOfTheLayout) {
  // Planes placed past the rounded I420 size (S0 x h x 2 = 256) must still be
  // inside the buffer libyuv writes into.
  EncodeYuvFormat f{Pixfmt::I420, 64, 2, {64, 32, 32}, 300, 400};
  Picture p = solid(64, 1, {10, 20, 30, 255});
  std::vector<uint8_t> dst, tmp;
  ASSERT_TRUE(convert_to_yuv(p.frame(Pixfmt::BGRA), f, dst, tmp).ok());
  EXPECT_EQ(yuv_layout_size(f), 432u);
  EXPECT_GE(dst.size(), 432u);
}

TEST(ConvertToYuv, ColoursLandInTheRightPlanes) {
  // BT.601 limited range: white is Y 235, black Y 16, grey chroma 128. Every
  // source format and two-step path must agree.
  struct Case {
    Pixfmt src;
    std::vector<uint8_t> white;
    Pixfmt dst;
  };
  std::vector<Case> cases = {
      {Pixfmt::BGRA, {255, 255, 255, 255}, Pixfmt::I420}, {Pixfmt::RGBA, {255, 255, 255, 255}, Pixfmt::I420},
      {Pixfmt::RGB565LE, {0xff, 0xff}, Pixfmt::I420},      {Pixfmt::RGBA, {255, 255, 255, 255}, Pixfmt::I444},
      {Pixfmt::RGB565LE, {0xff, 0xff}, Pixfmt::I444},      {Pixfmt::RGB565LE, {0xff, 0xff}, Pixfmt::NV12},
      {Pixfmt::BGRA, {255, 255, 255, 255}, Pixfmt::NV12},
  };
  for (const auto& c : cases) {
    Picture p = solid(64, 16, c.white);
    EncodeYuvFormat f = i420_layout(64, 16);
    if (c.dst == Pixfmt::I444) f = {Pixfmt::I444, 64, 16, {64, 64, 64}, 64 * 16, 2 * 64 * 16};
    if (c.dst == Pixfmt::NV12) f = {Pixfmt::NV12, 64, 16, {64, 64}, 64 * 16, 0};
    std::vector<uint8_t> dst, tmp;
    ASSERT_TRUE(convert_to_yuv(p.frame(c.src), f, dst, tmp).ok()) << pixfmt_name(c.src);
    EXPECT_NEAR(dst[0], 235, 1) << pixfmt_name(c.src) << " -> " << pixfmt_name(c.dst);
    EXPECT_NEAR(dst[f.u], 128, 1) << pixfmt_name(c.src) << " -> " << pixfmt_name(c.dst);
  }
  // Red and blue must not be swapped between BGRA and RGBA sources.
  std::vector<uint8_t> a, b, tmp;
  Picture blue_bgra = solid(16, 16, {255, 0, 0, 255});
  Picture blue_rgba = solid(16, 16, {0, 0, 255, 255});
  ASSERT_TRUE(convert_to_yuv(blue_bgra.frame(Pixfmt::BGRA), i420_layout(16, 16), a, tmp).ok());
  ASSERT_TRUE(convert_to_yuv(blue_rgba.frame(Pixfmt::RGBA), i420_layout(16, 16), b, tmp).ok());
  EXPECT_EQ(a, b);
  EXPECT_GT(a[256], 200);  // U of pure blue is high
}

TEST(ConvertToYuv, RefusesBadInput) {
  Picture p = solid(1920, 1080, {0, 0, 0, 255});
  std::vector<uint8_t> dst, tmp;
  struct Case {
    PixelFrame src;
    EncodeYuvFormat fmt;
    std::string error;
  };
  PixelFrame short_stride = p.frame(Pixfmt::BGRA);
  short_stride.stride = 7676;
  PixelFrame short_data = p.frame(Pixfmt::BGRA);
  short_data.data = short_data.data.first(100);
  std::vector<Case> cases = {
      {p.frame(Pixfmt::BGRA), i420_layout(1280, 720), "src rect > dst rect: (1920, 1080) > (1280,720)"},
      {short_stride, i420_layout(1920, 1080), "src_stride too small: 7676 < 7680"},
      {short_data, i420_layout(1920, 1080), "wrong src len, 100 < 7680 * 1080"},
      {p.frame(Pixfmt::I420), {Pixfmt::NV12, 1920, 1080, {1920, 1920}, 0, 0},
       "unsupported pixfmt conversion: I420 -> NV12"},
      {p.frame(Pixfmt::BGRA), {Pixfmt::I420, 1920, 1080, {1920}, 0, 0}, "yuv layout has too few strides"},
      {p.frame(Pixfmt::BGRA), {Pixfmt::I420, 1920, 1080, {1920, 900, 960}, 0, 0}, "yuv layout stride too small"},
  };
  for (const auto& c : cases) {
    auto r = convert_to_yuv(c.src, c.fmt, dst, tmp);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(ConvertPixfmt, SwapsOrCopies) {
  Picture p = solid(4, 2, {1, 2, 3, 4});  // RGBA
  std::vector<uint8_t> out;
  ASSERT_TRUE(convert_pixfmt(p.frame(Pixfmt::RGBA), Pixfmt::BGRA, out).ok());
  ASSERT_EQ(out.size(), p.bytes.size());
  EXPECT_EQ((std::vector<uint8_t>{out.begin(), out.begin() + 4}), (std::vector<uint8_t>{3, 2, 1, 4}));

  std::vector<uint8_t> same{9};
  ASSERT_TRUE(convert_pixfmt(p.frame(Pixfmt::RGBA), Pixfmt::RGBA, same).ok());
  EXPECT_EQ(same.size(), 1 + p.bytes.size());  // appended
  EXPECT_EQ(same[1], 1);

  auto r = convert_pixfmt(p.frame(Pixfmt::RGBA), Pixfmt::I420, out);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "unsupported pixfmt conversion: RGBA -> I420");

  PixelFrame short_frame = p.frame(Pixfmt::RGBA);
  short_frame.data = short_frame.data.first(8);
  EXPECT_FALSE(convert_pixfmt(short_frame, Pixfmt::BGRA, out).ok());
}

TEST(FrameToEncodeInput, TexturesPassAndPixelsConvert) {
  std::vector<uint8_t> dst, tmp;
  auto tex = frame_to_encode_input(CaptureFrame{TextureFrame{42}}, i420_layout(16, 16), dst, tmp);
  ASSERT_TRUE(tex.ok());
  ASSERT_TRUE(std::holds_alternative<TextureFrame>(*tex));
  EXPECT_EQ(std::get<TextureFrame>(*tex).handle, 42u);

  Picture p = solid(16, 16, {0, 0, 0, 255});
  auto px = frame_to_encode_input(CaptureFrame{p.frame(Pixfmt::BGRA)}, i420_layout(16, 16), dst, tmp);
  ASSERT_TRUE(px.ok());
  auto bytes = std::get<std::span<const uint8_t>>(*px);
  EXPECT_EQ(bytes.data(), dst.data());
  EXPECT_EQ(bytes.size(), dst.size());

  auto bad = frame_to_encode_input(CaptureFrame{p.frame(Pixfmt::BGRA)}, i420_layout(8, 8), dst, tmp);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "src rect > dst rect: (16, 16) > (8,8)");
}

TEST(ImageRgb, StrideRoundsUpToAlignment) {
  ImageRgb rgb;
  rgb.w = 1366;
  rgb.fmt = ImageFormat::ARGB;
  rgb.align = 64;
  EXPECT_EQ(rgb.stride(), 5504u);
  rgb.fmt = ImageFormat::Raw;
  rgb.align = 1;
  EXPECT_EQ(rgb.stride(), 4098u);
}

TEST(PictureToRgb, ConvertsI420AndRefusesI444AsRaw) {
  std::vector<uint8_t> y(64 * 4, 235), u(64 * 4, 128), v(64 * 4, 128);
  YuvPicture pic{Pixfmt::I420, 8, 4, {y.data(), u.data(), v.data()}, {64, 64, 64}};
  ImageRgb rgb;
  rgb.fmt = ImageFormat::ABGR;
  rgb.align = 64;
  auto r = picture_to_rgb(pic, rgb);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(rgb.raw.size(), 64u * 4);
  EXPECT_NEAR(rgb.raw[0], 255, 1);
  EXPECT_EQ(rgb.raw[3], 255);  // alpha

  kmr_common::log::ScopedCapture cap;
  pic.pixfmt = Pixfmt::I444;
  rgb.fmt = ImageFormat::Raw;
  rgb.align = 1;
  r = picture_to_rgb(pic, rgb);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_TRUE(cap.contains("unsupported pixfmt: I444"));
  EXPECT_EQ(rgb.raw.size(), 8u * 3 * 4);  // resized, no picture

  pic.w = kMaxPictureSide + 1;
  r = picture_to_rgb(pic, rgb);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "picture size 16385x4 exceeds the limit");
}

}  // namespace
}  // namespace variz
