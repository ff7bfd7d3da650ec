#include "variz/common/convert.hpp"

#include <gtest/gtest.h>
#include <libyuv.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <optional>

#include "kmr_common/log/log.hpp"
#include "variz/common/plane_scale.hpp"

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


// A 192x108 I420 picture of eight flat blocks (4 across, 2 down), each of
// its own colour.
struct Blocks {
  static constexpr uint32_t kW = 192, kH = 108;
  std::vector<uint8_t> y = std::vector<uint8_t>(kW * kH), u = std::vector<uint8_t>(kW * kH / 4),
                       v = std::vector<uint8_t>(kW * kH / 4);
  explicit Blocks(bool flat_white = false) {
    static constexpr uint8_t kColours[8][3] = {{235, 128, 128}, {16, 128, 128}, {81, 90, 240}, {145, 54, 34},
                                               {41, 240, 110}, {210, 16, 146}, {170, 166, 16}, {106, 202, 222}};
    for (uint32_t r = 0; r < kH; ++r) {
      for (uint32_t c = 0; c < kW; ++c) {
        const auto& k = kColours[flat_white ? 0 : (r / 54) * 4 + c / 48];
        y[r * kW + c] = k[0];
        if (r % 2 == 0 && c % 2 == 0) {
          u[(r / 2) * (kW / 2) + c / 2] = k[1];
          v[(r / 2) * (kW / 2) + c / 2] = k[2];
        }
      }
    }
  }
  YuvPicture picture() const {
    return {Pixfmt::I420, kW, kH, {y.data(), u.data(), v.data()}, {int{kW}, int{kW / 2}, int{kW / 2}}};
  }
};

uint32_t pixel(const ImageRgb& rgb, uint32_t x, uint32_t y) {
  uint32_t p;
  std::memcpy(&p, rgb.raw.data() + size_t{rgb.stride()} * y + 4 * x, 4);
  return p;
}

ImageRgb converted(const YuvPicture& pic, std::optional<ShownPart> shown) {
  ImageRgb rgb;
  rgb.fmt = ImageFormat::ARGB;
  rgb.align = 64;
  rgb.shown = shown;
  std::vector<uint8_t> planes;
  auto r = picture_to_rgb(pic, rgb, &planes);
  EXPECT_TRUE(r.ok() && *r);
  return rgb;
}

bool near(uint32_t a, uint32_t b) {
  for (int s = 0; s < 32; s += 8) {
    if (std::abs(static_cast<int>((a >> s) & 0xff) - static_cast<int>((b >> s) & 0xff)) > 2) return false;
  }
  return true;
}

// Scaled in the planes, only the shown part converted: at every block's
// centre inside the part, the colour of the picture converted whole; a flat
// white stays exactly the whole conversion's white everywhere.
TEST(PictureToRgb, ConvertsTheShownPartAtItsScale) {
  const struct {
    const char* name;
    ShownPart part;
  } cases[] = {
      {"half", {192, 108, 96, 54, 0, 0, 96, 54}},
      {"two thirds", {192, 108, 129, 72, 0, 0, 129, 72}},
      {"two thirds, the middle from an odd row", {192, 108, 129, 72, 32, 17, 64, 40}},
      {"two thirds, an odd column and row", {192, 108, 129, 72, 47, 27, 80, 45}},
      {"unscaled, a part", {192, 108, 192, 108, 47, 27, 100, 60}},
  };
  const Blocks blocks, white(true);
  const ImageRgb whole = converted(blocks.picture(), std::nullopt);
  const ImageRgb whole_white = converted(white.picture(), std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImageRgb rgb = converted(blocks.picture(), c.part);
    ASSERT_EQ(rgb.part, c.part);
    EXPECT_EQ(rgb.w, c.part.w);
    EXPECT_EQ(rgb.h, c.part.h);
    EXPECT_EQ(rgb.source_w, Blocks::kW);
    EXPECT_EQ(rgb.source_h, Blocks::kH);
    int places = 0;
    for (uint32_t by = 27; by < Blocks::kH; by += 54) {
      for (uint32_t bx = 24; bx < Blocks::kW; bx += 48) {
        const int64_t sx = int64_t{bx} * c.part.whole_w / Blocks::kW - c.part.x;
        const int64_t sy = int64_t{by} * c.part.whole_h / Blocks::kH - c.part.y;
        if (sx < 0 || sy < 0 || sx >= c.part.w || sy >= c.part.h) continue;
        ++places;
        EXPECT_TRUE(near(pixel(rgb, static_cast<uint32_t>(sx), static_cast<uint32_t>(sy)), pixel(whole, bx, by)))
            << std::hex << pixel(rgb, static_cast<uint32_t>(sx), static_cast<uint32_t>(sy)) << " at block " << std::dec
            << bx << "," << by;
      }
    }
    EXPECT_GE(places, 2);
    const ImageRgb flat = converted(white.picture(), c.part);
    for (uint32_t yy = 0; yy < flat.h; ++yy) {
      for (uint32_t xx = 0; xx < flat.w; ++xx) ASSERT_EQ(pixel(flat, xx, yy), pixel(whole_white, 0, 0)) << xx << "," << yy;
    }
  }
}

// A part on an odd column and row is exactly that rectangle of the whole
// scaled picture: each pixel meets its own chroma sample.
TEST(PictureToRgb, AnOddPartIsTheSameRectangleOfTheScaledPicture) {
  const Blocks blocks;
  const ImageRgb all = converted(blocks.picture(), ShownPart{192, 108, 129, 72, 0, 0, 129, 72});
  const ShownPart odd{192, 108, 129, 72, 47, 27, 81, 45};
  const ImageRgb part = converted(blocks.picture(), odd);
  for (uint32_t yy = 0; yy < odd.h; ++yy) {
    for (uint32_t xx = 0; xx < odd.w; ++xx) ASSERT_EQ(pixel(part, xx, yy), pixel(all, xx + odd.x, yy + odd.y)) << xx << "," << yy;
  }
}

// Each part of a picture of w x h (even) is exactly that rectangle of the
// three planes scaled whole and then converted whole: every luma row meets
// the chroma row of its own pair. Waves in every plane, so that a row or
// column taken one off moves a pixel by many levels.
// A 4:2:0 picture of w x h (even) with waves in every plane.
struct Waves {
  std::vector<uint8_t> planes[3];
  YuvPicture pic;
  Waves(uint32_t kW, uint32_t kH) {
    const uint32_t kCw = kW / 2, kCh = kH / 2;
    for (uint32_t i = 0; i < 3; ++i) {
      const uint32_t w = i == 0 ? kW : kCw, h = i == 0 ? kH : kCh;
      planes[i].resize(size_t{w} * h);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
          planes[i][y * w + x] = static_cast<uint8_t>(128 + 100 * std::sin(x * (0.4 + 0.1 * i)) * std::cos(y * 0.5));
    }
    pic = {Pixfmt::I420, kW, kH, {planes[0].data(), planes[1].data(), planes[2].data()},
           {static_cast<int>(kW), static_cast<int>(kCw), static_cast<int>(kCw)}};
  }
};

void expect_planes_scaled_then_converted(uint32_t kW, uint32_t kH, std::initializer_list<ShownPart> parts) {
  const uint32_t kCw = kW / 2, kCh = kH / 2;
  const Waves waves(kW, kH);
  const auto& planes = waves.planes;
  const YuvPicture& pic = waves.pic;
  for (const ShownPart part : parts) {
    SCOPED_TRACE(testing::Message() << part.whole_w << "x" << part.whole_h << " at " << part.x << "," << part.y << " "
                                    << part.w << "x" << part.h);
    const uint32_t cw = (part.whole_w + 1) / 2, ch = (part.whole_h + 1) / 2;
    std::vector<uint8_t> scaled[3] = {std::vector<uint8_t>(size_t{part.whole_w} * part.whole_h),
                                      std::vector<uint8_t>(size_t{cw} * ch), std::vector<uint8_t>(size_t{cw} * ch)};
    std::vector<uint8_t> work(plane_scale_work_size(part.whole_w));
    for (uint32_t i = 0; i < 3; ++i) {
      const uint32_t sw = i == 0 ? kW : kCw, sh = i == 0 ? kH : kCh, dw = i == 0 ? part.whole_w : cw,
                     dh = i == 0 ? part.whole_h : ch;
      ASSERT_TRUE(scale_plane_down(planes[i].data(), pic.strides[i], sw, sh, scaled[i].data(), static_cast<int>(dw), dw,
                                   dh, {0, 0, dw, dh}, work.data()));
    }
    std::vector<uint8_t> whole(size_t{part.whole_w} * part.whole_h * 4);
    libyuv::I420ToARGB(scaled[0].data(), static_cast<int>(part.whole_w), scaled[1].data(), static_cast<int>(cw),
                       scaled[2].data(), static_cast<int>(cw), whole.data(), static_cast<int>(part.whole_w * 4),
                       static_cast<int>(part.whole_w), static_cast<int>(part.whole_h));
    const ImageRgb rgb = converted(pic, part);
    ASSERT_EQ(rgb.part, part);
    for (uint32_t y = 0; y < part.h; ++y) {
      for (uint32_t x = 0; x < part.w; ++x) {
        uint32_t want;
        std::memcpy(&want, whole.data() + (size_t{part.y + y} * part.whole_w + part.x + x) * 4, 4);
        ASSERT_EQ(pixel(rgb, x, y), want) << x << "," << y;
      }
    }
  }
}

// Scaled and converted a row at a time (shrunk, halved with odd chroma, or
// grown).
TEST(PictureToRgb, AScaledPartIsThePlanesScaledThenConverted) {
  constexpr uint32_t kW = 202, kH = 114;
  expect_planes_scaled_then_converted(
      kW, kH,
      {ShownPart{kW, kH, 135, 77, 0, 0, 135, 77}, ShownPart{kW, kH, 135, 77, 47, 27, 81, 45},
       ShownPart{kW, kH, 135, 77, 48, 1, 70, 76}, ShownPart{kW, kH, 200, 113, 3, 0, 197, 2},
       ShownPart{kW, kH, 303, 171, 51, 31, 151, 91}, ShownPart{kW, kH, 101, 57, 0, 0, 101, 57},
       ShownPart{kW, kH, 135, 77, 33, 4, 1, 9}, ShownPart{kW, kH, 135, 77, 99, 5, 2, 2}});
}

// An exact half of luma and chroma both, averaged as it is converted: whole,
// from odd and even columns and rows, widths around the group of 32 and
// its tail, a lone last row.
TEST(PictureToRgb, AHalvedPartIsThePlanesHalvedThenConverted) {
  constexpr uint32_t kW = 268, kH = 140;
  expect_planes_scaled_then_converted(
      kW, kH,
      {ShownPart{kW, kH, 134, 70, 0, 0, 134, 70}, ShownPart{kW, kH, 134, 70, 33, 7, 65, 41},
       ShownPart{kW, kH, 134, 70, 2, 4, 64, 3}, ShownPart{kW, kH, 134, 70, 6, 1, 128, 2},
       ShownPart{kW, kH, 134, 70, 1, 69, 133, 1}, ShownPart{kW, kH, 134, 70, 101, 10, 33, 31},
       ShownPart{kW, kH, 134, 70, 133, 3, 1, 5}, ShownPart{kW, kH, 134, 70, 5, 2, 2, 2}});
}

// A part of the picture at its own size, from odd and even columns and rows,
// down to one pixel wide: byte for byte that rectangle of the picture
// converted whole.
TEST(PictureToRgb, AnUnscaledPartIsThatRectangleOfTheWholeConversion) {
  constexpr uint32_t kW = 102, kH = 40;
  const Waves waves(kW, kH);
  const YuvPicture& pic = waves.pic;
  const ImageRgb whole = converted(pic, std::nullopt);
  for (const auto& [x, y, w, h] : std::initializer_list<std::array<uint32_t, 4>>{
           {1, 0, 1, 5}, {1, 1, 2, 3}, {3, 2, 3, 4}, {5, 3, 33, 1}, {7, 9, 95, 31}, {0, 1, 40, 6}, {101, 39, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << w << "x" << h << " at " << x << "," << y);
    const ImageRgb part = converted(pic, ShownPart{kW, kH, kW, kH, x, y, w, h});
    ASSERT_EQ(part.w, w);
    for (uint32_t yy = 0; yy < h; ++yy)
      for (uint32_t xx = 0; xx < w; ++xx) ASSERT_EQ(pixel(part, xx, yy), pixel(whole, x + xx, y + yy)) << xx << "," << yy;
  }
}

// A window that shows the picture smaller from now on leaves no buffer of
// the whole picture's size resident behind it.
TEST(PictureToRgb, ASmallerPictureLetsTheLargerBufferGo) {
  const Blocks blocks;
  ImageRgb rgb;
  rgb.fmt = ImageFormat::ARGB;
  std::vector<uint8_t> planes;
  ASSERT_TRUE(picture_to_rgb(blocks.picture(), rgb, &planes).ok());
  EXPECT_EQ(rgb.raw.capacity(), size_t{Blocks::kW} * Blocks::kH * 4);
  rgb.shown = ShownPart{192, 108, 96, 54, 0, 0, 96, 54};
  ASSERT_TRUE(picture_to_rgb(blocks.picture(), rgb, &planes).ok());
  EXPECT_EQ(rgb.raw.size(), size_t{96} * 54 * 4);
  EXPECT_LE(rgb.raw.capacity(), 2 * rgb.raw.size());
  // A little smaller keeps its buffer.
  rgb.shown = ShownPart{192, 108, 96, 54, 0, 0, 80, 50};
  const uint8_t* kept = rgb.raw.data();
  ASSERT_TRUE(picture_to_rgb(blocks.picture(), rgb, &planes).ok());
  EXPECT_EQ(rgb.raw.data(), kept);
}

// A part for a picture of another size, one of a larger scaled picture (the
// UI scales the converted picture for less), or one that cannot be made,
// leaves the picture whole.
TEST(PictureToRgb, APartThatDoesNotFitGivesTheWholePicture) {
  const Blocks blocks;
  for (const ShownPart& p : {ShownPart{1920, 1080, 960, 540, 0, 0, 960, 540}, ShownPart{192, 108, 96, 54, 50, 0, 96, 54},
                             ShownPart{192, 108, 480, 270, 48, 27, 192, 108}, ShownPart{192, 108, 96, 162, 0, 0, 96, 54},
                             ShownPart{192, 108, 0, 54, 0, 0, 0, 54}, ShownPart{192, 108, 1u << 16, 54, 0, 0, 96, 54}}) {
    const ImageRgb rgb = converted(blocks.picture(), p);
    EXPECT_FALSE(rgb.part.has_value());
    EXPECT_EQ(rgb.w, Blocks::kW);
    EXPECT_EQ(rgb.h, Blocks::kH);
  }
}

}  // namespace
}  // namespace variz
