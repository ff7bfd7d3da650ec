#include "server/services/screenshot.hpp"

#include <gtest/gtest.h>

#include "tests/support/png_pixels.hpp"
#include "viewer.hpp"

namespace marivolte::server::services {
namespace {

using testing::Viewer;

// A BGRA picture whose rows carry `pad` extra bytes.
struct PaddedPicture {
  PaddedPicture(uint32_t width, uint32_t height, uint32_t pad)
      : w(width), h(height), stride(width * 4 + pad), bytes(size_t{stride} * height, 0xEE) {
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        uint8_t* p = &bytes[y * stride + x * 4];
        p[0] = static_cast<uint8_t>(x * 9);  // B
        p[1] = static_cast<uint8_t>(y * 13);  // G
        p[2] = static_cast<uint8_t>(x + y);   // R
        p[3] = 0xFF;
      }
    }
  }
  variz::CaptureFrame frame() const { return variz::PixelFrame{bytes, stride, w, h, variz::Pixfmt::BGRA}; }
  std::vector<uint8_t> rgba() const {
    std::vector<uint8_t> out;
    for (uint32_t y = 0; y < h; ++y) {
      for (uint32_t x = 0; x < w; ++x) {
        const uint8_t* p = &bytes[y * stride + x * 4];
        out.insert(out.end(), {p[2], p[1], p[0], p[3]});
      }
    }
    return out;
  }
  uint32_t w, h, stride;
  std::vector<uint8_t> bytes;
};

struct Responses : ::testing::Test {
  boost::asio::io_context io;
  ScreenshotRequests requests;
  // (sid, msg, png bytes) of what reached the viewer.
  std::vector<kmr::ScreenshotResponse> answers(Viewer& v) {
    requests.join_workers();
    std::vector<kmr::ScreenshotResponse> out;
    for (const auto& [t, m] : v.main_msgs()) out.push_back(m->screenshot_response());
    return out;
  }
};

TEST_F(Responses, PngHoldsTheScreenAndEveryConnectionIsAnswered) {
  Viewer a(io, 1), b(io, 2);
  requests.file(VideoSource::kMonitor, 0, 1, "first", a.main);
  requests.file(VideoSource::kMonitor, 0, 1, "second", a.main);  // replaces a's first
  requests.file(VideoSource::kMonitor, 0, 2, "other peer", b.main);
  requests.file(VideoSource::kCamera, 0, 1, "camera", a.main);
  const PaddedPicture pic(37, 11, 12);
  EXPECT_TRUE(requests.take(VideoSource::kMonitor, 0, pic.frame()));
  for (auto* v : {&a, &b}) {
    const auto got = answers(*v);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sid, v == &a ? "second" : "other peer");
    EXPECT_EQ(got[0].msg, "");
    const auto png = marivolte::testing::decode_png(got[0].data.data(), got[0].data.size(), PNG_FORMAT_RGBA);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->bytes, pic.rgba());
    EXPECT_EQ(png->width, 37u);
    EXPECT_EQ(png->height, 11u);
  }
  EXPECT_TRUE(requests.take(VideoSource::kMonitor, 0, pic.frame()));  // nothing pending
  EXPECT_TRUE(answers(a).empty());
}

TEST_F(Responses, TextureFrameRestartsOnceThenAsksForAnotherCodec) {
  Viewer a(io, 1);
  const variz::CaptureFrame texture = variz::TextureFrame{1};
  requests.file(VideoSource::kMonitor, 1, 1, "s1", a.main);
  auto r = requests.take(VideoSource::kMonitor, 1, texture);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SWITCH");
  EXPECT_TRUE(answers(a).empty());
  EXPECT_FALSE(requests.take(VideoSource::kMonitor, 1, texture));
  auto got = answers(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msg, "Please change codec and try again.");
  EXPECT_TRUE(got[0].data.empty());

  // A pixel frame after the retry is answered, and the pass still starts over.
  requests.file(VideoSource::kMonitor, 1, 1, "s2", a.main);
  EXPECT_FALSE(requests.take(VideoSource::kMonitor, 1, texture));
  const PaddedPicture pic(4, 4, 0);
  EXPECT_FALSE(requests.take(VideoSource::kMonitor, 1, pic.frame()));
  got = answers(a);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].sid, "s2");
  EXPECT_FALSE(got[0].data.empty());
}

TEST_F(Responses, BadPixelsBecomeAnErrorForThePeer) {
  Viewer a(io, 1);
  const PaddedPicture pic(8, 8, 4);
  const std::vector<uint8_t> short_data(pic.bytes.begin(), pic.bytes.end() - 5);
  struct Case {
    variz::PixelFrame frame;
    std::string msg;
  };
  const Case cases[] = {
      {{short_data, pic.stride, 8, 8, variz::Pixfmt::BGRA}, "Convert pixfmt: pixel data too short: 283 bytes for 8x8"},
      {{pic.bytes, pic.stride, 8, 8, variz::Pixfmt::RGB565LE},
       "Convert pixfmt: unsupported pixfmt conversion: RGB565LE -> RGBA"},
      {{pic.bytes, 16, 8, 8, variz::Pixfmt::BGRA}, "Convert pixfmt: stride 16 < 4 x width"},
  };
  for (const auto& c : cases) {
    requests.file(VideoSource::kMonitor, 0, 1, "x", a.main);
    EXPECT_TRUE(requests.take(VideoSource::kMonitor, 0, c.frame));
    const auto got = answers(a);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].msg, c.msg);
    EXPECT_TRUE(got[0].data.empty());
  }
  EXPECT_EQ(screenshot_rgba(pic.frame().index() == 0 ? std::get<0>(pic.frame()) : variz::PixelFrame{}, {}).error(),
            "Invalid pixel buf stride.");

  // A connection gone before the answer: the worker only logs.
  requests.file(VideoSource::kMonitor, 0, 1, "late", a.main);
  a.main->close();
  EXPECT_TRUE(requests.take(VideoSource::kMonitor, 0, pic.frame()));
  requests.join_workers();
}

}  // namespace
}  // namespace marivolte::server::services
