// The video service over a real X screen: capture, VP9, the display check.
#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "platform/capture.hpp"
#include "server/services/video_service.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/src/platform/x_painter.hpp"
#include "tests/variz/codec_fakes.hpp"
#include "tests/variz/desktop_scene.hpp"
#include "tests/variz/vp9_picture.hpp"
#include "variz/common/vpxcodec.hpp"
#include "viewer.hpp"

namespace marivolte::server::services {
namespace {

using namespace std::chrono_literals;
using testing::Viewer;

constexpr uint32_t kRightW = 640, kRightH = 360;

TEST(VideoServiceOnX, RightMonitorDecodesToWhatWasDrawnAndItsMoveSwitchesThePass) {
  auto xvfb = fakes::XvfbServer::start({.screen = "1280x480x24"});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  auto& x = **xvfb;
  ASSERT_TRUE(x.run_client({"xrandr", "--setmonitor", "*left", "640/169x480/127+0+0", "screen"}).ok());
  ASSERT_TRUE(x.run_client({"xrandr", "--setmonitor", "right", "640/169x360/95+640+0", "none"}).ok());
  platform::testing::XPainter paint(x.display());
  ASSERT_TRUE(paint.ok());
  // The expected right-monitor picture, BGRA.
  std::vector<uint8_t> expected(size_t{kRightW} * kRightH * 4, 0);
  const auto fill = [&](uint32_t rx, uint32_t ry, uint32_t w, uint32_t h, uint32_t rgb) {
    paint.fill(static_cast<int16_t>(640 + rx), static_cast<int16_t>(ry), static_cast<uint16_t>(w),
               static_cast<uint16_t>(h), rgb);
    const uint32_t word = platform::testing::bgra_word(rgb);
    for (uint32_t j = ry; j < ry + h; ++j)
      for (uint32_t i = rx; i < rx + w; ++i) std::memcpy(&expected[(size_t{j} * kRightW + i) * 4], &word, 4);
  };
  fill(0, 0, kRightW, kRightH, 0x336699);
  fill(40, 30, 200, 120, 0xffcc00);
  fill(300, 200, 260, 100, 0xeeeeee);

  auto made_backend = platform::make_display_backend(x.display());
  ASSERT_TRUE(made_backend.ok()) << made_backend.error();
  std::shared_ptr<platform::DisplayBackend> backend = std::move(made_backend).value();
  std::mutex backend_mu;

  boost::asio::io_context io;
  variz::testing::FakeSystemInfo sys;
  ManualServiceClock clock;
  DisplayState displays;
  video_qos::SharedVideoQoS qos;
  FrameAckMaps acks;
  ScreenshotRequests screenshots;
  VideoServiceDeps deps;
  deps.displays = &displays;
  deps.list_displays = [&]() -> kmr_common::Result<std::vector<variz::CaptureDisplay>> {
    std::lock_guard lk(backend_mu);
    return variz::CaptureDisplay::all(backend->monitors());
  };
  deps.new_display_capturer =
      [&](const variz::CaptureDisplay& d) -> kmr_common::Result<std::unique_ptr<variz::Capturer>> {
    std::lock_guard lk(backend_mu);
    KMR_TRY_ASSIGN(auto cap, backend->new_capturer(d.id()));
    return std::unique_ptr<variz::Capturer>(std::move(cap));
  };
  deps.qos = &qos;
  deps.acks = &acks;
  deps.screenshots = &screenshots;
  deps.codec = std::make_shared<variz::CodecContext>(std::make_shared<variz::MemoryCodecOptions>(),
                                                     std::make_shared<variz::testing::FakeHw>(), sys);
  deps.clock = &clock;
  ASSERT_TRUE(displays.check_update_displays(*deps.list_displays()).size() == 2);

  Viewer a(io, 3);
  std::vector<kmr::Message> got;
  std::promise<void> done;
  int step = 0;
  clock.on_sleep([&](auto) {  // the service thread
    for (auto& q : a.video_msgs()) got.push_back(*q.second);
    if (step == 0 && !got.empty()) {
      // The display service would see the move and sync it; the video service
      // notices at its next display check.
      auto del = x.run_client({"xrandr", "--delmonitor", "right"});
      auto set = x.run_client({"xrandr", "--setmonitor", "right", "640/169x360/95+640+100", "none"});
      ASSERT_TRUE(del.ok() && set.ok()) << (del.ok() ? "" : del.error()) << (set.ok() ? "" : set.error());
      displays.check_update_displays(*deps.list_displays());
      ++step;
    } else if (step == 1 && got.back().has_video_frame() &&
               std::any_of(got.begin(), got.end(), [](const kmr::Message& m) { return m.has_misc(); })) {
      ++step;
      done.set_value();
    }
  });
  auto svc = new_video_service(VideoSource::kMonitor, 1, deps);
  ASSERT_TRUE(svc) << svc.error();
  svc->on_subscribe(a.conn);
  done.get_future().wait();
  svc->join();

  ASSERT_TRUE(got.front().has_video_frame());
  const auto& first = got.front().video_frame().vp9s().frames.at(0);
  EXPECT_TRUE(first.key);
  auto shown = variz::testing::decode_vp9_argb(std::span<const uint8_t>(first.data.data(), first.data.size()));
  ASSERT_TRUE(shown);
  const variz::ImageRgb& rgb = *shown;
  ASSERT_EQ(rgb.w, kRightW);
  ASSERT_EQ(rgb.h, kRightH);
  EXPECT_GT(variz::testing::psnr_bgra(rgb.raw.data(), rgb.stride(), expected.data(), kRightW * 4, kRightW, kRightH),
            30.0);

  // The move reached the viewer as a display switch, then the new pass's key frame.
  auto sw = std::find_if(got.begin(), got.end(), [](const kmr::Message& m) { return m.has_misc(); });
  ASSERT_NE(sw, got.end());
  EXPECT_EQ(sw->misc().switch_display().display, 1);
  EXPECT_EQ(sw->misc().switch_display().y, 100);
  auto after = std::find_if(std::next(sw), got.end(), [](const kmr::Message& m) { return m.has_video_frame(); });
  ASSERT_NE(after, got.end());
  EXPECT_TRUE(after->video_frame().vp9s().frames.at(0).key);
}

}  // namespace
}  // namespace marivolte::server::services
