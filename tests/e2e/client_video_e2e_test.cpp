// The controlling side's video path against a real `veltrano --server` on a
// private X screen: the frames the server streams go through the session's
// router and decoder thread into the RGBA slot, and the slot matches the
// screen (the server's own PNG screenshot of it), decoded by the VP8/VP9
// module alone: the AV1 module and libaom stay out of the process.

#include "client/video_router.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/src/client/video_session_fake.hpp"
#include "tests/support/png_pixels.hpp"
#include "tests/variz/desktop_scene.hpp"

namespace marivolte::e2e {
namespace {

TEST_F(ServerProcessTest, StreamedFramesFillTheSessionsRgbaSlotWithTheScreen) {
  auto x = fakes::XvfbServer::start({.screen = "640x360x24", .randr = true});
  ASSERT_TRUE(x.ok()) << x.error();
  // One colour whose channels differ, so a swapped byte order or a lost
  // picture shows; structured pictures are the unit tests' (fine 1-pixel
  // patterns blur at the server's first-frame quality).
  ASSERT_TRUE((*x)->run_client({"xsetroot", "-solid", "#c03010"}).ok());
  display_ = (*x)->display();
  start_server();
  set_password("e2e-Video-5");
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
  auto login = peer.login(device_id(), "e2e-Video-5");
  ASSERT_TRUE(login.ok() && login->has_peer_info()) << logs();

  auto session = std::make_shared<client::testing::FakeVideoSession>();
  std::vector<uint8_t> slot;
  uint32_t w = 0, h = 0;
  client::VideoView view;
  view.displays = {0};
  view.events = [&](const client::VideoUiEvent&) {
    session->ui.consume_rgba(0, [&](const variz::ImageRgb& img) {
      std::lock_guard lk(session->mu);
      slot.clear();
      for (uint32_t row = 0; row < img.h; ++row) {
        const uint8_t* p = img.raw.data() + size_t{row} * img.stride();
        slot.insert(slot.end(), p, p + size_t{img.w} * 4);
      }
      w = img.w;
      h = img.h;
    });
    session->notify();
  };
  session->ui.add_view(std::move(view));
  client::VideoThreadDeps deps;
  deps.handler.local_option = [](std::string_view) { return std::string(); };
  // The server's own PNG of the still screen, asked for first: the stream is
  // fed until the slot matches it (the picture sharpens as the server
  // refreshes the still screen), the time only a hang guard.
  kmr::Message req;
  req.mut_screenshot_request().display = 0;
  req.mut_screenshot_request().sid = "ref";
  ASSERT_TRUE(peer.send(req).ok());
  marivolte::testing::PngPixels shot;  // the last screenshot
  const std::vector<uint8_t>& screen = shot.bytes;
  auto matches = [&] {
    std::lock_guard lk(session->mu);
    return !screen.empty() && w == shot.width && h == shot.height &&
           variz::testing::psnr_bgra(screen.data(), w * 4, slot.data(), w * 4, w, h) > 30.0;
  };
  {
    client::VideoRouter router(session, deps);
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!matches() && std::chrono::steady_clock::now() < guard) {
      auto m = peer.read(200);
      if (!m) continue;
      if (m->has_video_frame()) router.handle_video_frame(m->video_frame());
      if (!m->has_screenshot_response()) continue;
      const auto& data = m->screenshot_response().data;
      auto decoded = marivolte::testing::decode_png(data.data(), data.size(), PNG_FORMAT_BGRA);  // the slot's order
      ASSERT_TRUE(decoded);
      std::lock_guard lk(session->mu);
      shot = std::move(*decoded);
    }
    ASSERT_FALSE(screen.empty()) << "no screenshot" << logs();
    ASSERT_TRUE(session->wait_for([&] { return w != 0; }, std::chrono::seconds(10))) << logs();
    std::lock_guard lk(session->mu);
    EXPECT_TRUE(session->unsupported.empty());
  }
  ASSERT_EQ(w, 640u);
  ASSERT_EQ(h, 360u);
  ASSERT_EQ(shot.width, w);
  ASSERT_EQ(shot.height, h);
  const size_t mid = (size_t{h / 2} * w + w / 2) * 4;
  SCOPED_TRACE(::testing::Message() << "slot " << int(slot[mid]) << "," << int(slot[mid + 1]) << "," << int(slot[mid + 2])
                                    << " screen " << int(screen[mid]) << "," << int(screen[mid + 1]) << ","
                                    << int(screen[mid + 2]));
  // Both BGRA; the comparison only needs the same byte order.
  EXPECT_GT(variz::testing::psnr_bgra(screen.data(), w * 4, slot.data(), w * 4, w, h), 30.0);
  for (const auto& [lib, mapped] : {std::pair{"libmarivolte_vpx.so", true}, std::pair{"libvpx.so", true},
                                    std::pair{"libmarivolte_aom.so", false}, std::pair{"libaom.so", false}})
    EXPECT_EQ(maps_library(::getpid(), lib), mapped) << lib;
}

}  // namespace
}  // namespace marivolte::e2e
