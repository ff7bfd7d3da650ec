// A real `veltrano --server` on a private X screen: a peer that logs in with
// the password gets the screen as VP9, a key frame first, and the picture is
// what the screen shows.
#include <numeric>

#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "variz/common/convert.hpp"
#include "variz/common/vpxcodec.hpp"

namespace marivolte::e2e {
namespace {

TEST_F(ServerProcessTest, PasswordLoginGetsTheScreenAsVp9StartingWithAKeyFrame) {
  auto x = fakes::XvfbServer::start({.screen = "640x360x24", .randr = true});
  ASSERT_TRUE(x.ok()) << x.error();
  ASSERT_TRUE((*x)->run_client({"xsetroot", "-solid", "#c03010"}).ok());
  display_ = (*x)->display();
  start_server();
  set_password("e2e-Pass-2");
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
  auto login = peer.login(device_id(), "e2e-Pass-2");
  ASSERT_TRUE(login.ok()) << login.error() << logs();
  ASSERT_TRUE(login->has_peer_info()) << (login->has_error() ? login->error() : "") << logs();
  ASSERT_FALSE(login->peer_info().displays.empty());
  EXPECT_EQ(login->peer_info().displays.at(0).width, 640);
  EXPECT_EQ(login->peer_info().displays.at(0).height, 360);

  auto frame = peer.read_until([](const kmr::Message& m) { return m.has_video_frame(); }, 30000);
  ASSERT_TRUE(frame.has_value()) << logs();
  ASSERT_TRUE(frame->video_frame().has_vp9s()) << logs();
  const auto& first = frame->video_frame().vp9s().frames.at(0);
  EXPECT_TRUE(first.key);
  auto dec = variz::VpxDecoder::create(variz::VpxVideoCodecId::VP9);
  ASSERT_TRUE(dec);
  auto pic = (*dec)->decode(std::span<const uint8_t>(first.data.data(), first.data.size()));
  ASSERT_TRUE(pic && pic->has_value());
  variz::ImageRgb rgb;
  rgb.fmt = variz::ImageFormat::ARGB;
  ASSERT_TRUE(variz::picture_to_rgb(**pic, rgb));
  ASSERT_EQ(rgb.w, 640);
  ASSERT_EQ(rgb.h, 360);
  // The screen's one colour, within the codec's error (BGRA in memory).
  const uint8_t* mid = rgb.raw.data() + (rgb.h / 2) * rgb.stride() + (rgb.w / 2) * 4;
  EXPECT_NEAR(mid[2], 0xc0, 12);
  EXPECT_NEAR(mid[1], 0x30, 12);
  EXPECT_NEAR(mid[0], 0x10, 12);
}

}  // namespace
}  // namespace marivolte::e2e
