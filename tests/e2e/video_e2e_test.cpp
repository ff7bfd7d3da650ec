// A real `veltrano --server` on a private X screen: a peer that logs in with
// the password gets the screen as VP9, a key frame first, and the picture is
// what the screen shows.

#include <fstream>
#include <numeric>
#include <string_view>

#include "platform/capture.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/support/png_pixels.hpp"
#include "tests/variz/vp9_picture.hpp"
#include "variz/common/convert.hpp"
#include "variz/common/vpxcodec.hpp"

namespace marivolte::e2e {
namespace {

// What an idle server must not map: FFmpeg, libvpx and libaom come with a
// session's first use of a codec, GStreamer and libnice with its first WebRTC
// peer, libcurl with its first web API request, libpulse and libswresample
// with a session's sound, libprotobuf with the first record's text form.
constexpr const char* kCodecLibraries[] = {
    "libavcodec.so",          "libavformat.so",         "libvpx.so",            "libaom.so",
    "libgstreamer-1.0.so",    "libmarivolte_vpx.so",    "libmarivolte_aom.so",  "libmarivolte_ffmpeg.so",
    "libmarivolte_record.so", "libmarivolte_gst.so",    "libnice.so",           "libglib-2.0.so",
    "libcurl.so",             "libmarivolte_curl.so",   "libpulse.so",          "libswresample.so",
    "libavutil.so",           "libprotobuf.so",         "libmarivolte_protobuf.so"};

TEST_F(ServerProcessTest, PasswordLoginGetsTheScreenAsVp9StartingWithAKeyFrame) {
  auto x = fakes::XvfbServer::start({.screen = "640x360x24", .randr = true});
  ASSERT_TRUE(x.ok()) << x.error();
  ASSERT_TRUE((*x)->run_client({"xsetroot", "-solid", "#c03010"}).ok());
  display_ = (*x)->display();
  const pid_t server = start_server();
  set_password("e2e-Pass-2");
  // Registered, listening, no peer: the codec libraries are not loaded yet.
  for (const char* lib : kCodecLibraries) EXPECT_FALSE(maps_library(server, lib)) << lib;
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
  // The session loaded the software codecs modules, and with them libvpx.
  EXPECT_TRUE(maps_library(server, "libmarivolte_vpx.so"));
  EXPECT_TRUE(maps_library(server, "libvpx.so"));
  auto shown = variz::testing::decode_vp9_argb(std::span<const uint8_t>(first.data.data(), first.data.size()));
  ASSERT_TRUE(shown);
  const variz::ImageRgb& rgb = *shown;
  ASSERT_EQ(rgb.w, 640);
  ASSERT_EQ(rgb.h, 360);
  // The screen's one colour, within the codec's error (BGRA in memory).
  const uint8_t* mid = rgb.raw.data() + (rgb.h / 2) * rgb.stride() + (rgb.w / 2) * 4;
  EXPECT_NEAR(mid[2], 0xc0, 12);
  EXPECT_NEAR(mid[1], 0x30, 12);
  EXPECT_NEAR(mid[0], 0x10, 12);
}

// The codec of a peer that decodes AV1 and asks for none: the stored AV1
// verdict of this machine decides it, "N" keeps it at VP9.
class Av1VerdictTest : public ServerProcessTest, public ::testing::WithParamInterface<std::pair<const char*, bool>> {};

TEST_P(Av1VerdictTest, ThePeerGetsAv1OnlyWhereTheStoredVerdictAllowsIt) {
  const auto [verdict, av1] = GetParam();
  auto x = fakes::XvfbServer::start({.screen = "640x360x24", .randr = true});
  ASSERT_TRUE(x.ok()) << x.error();
  display_ = (*x)->display();
  options_["av1-test"] = verdict;
  start_server();
  set_password("e2e-Pass-6");
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
  auto login = peer.login(device_id(), "e2e-Pass-6", [](kmr::LoginRequest& r) {
    auto& d = r.option.mut().supported_decoding.mut();
    d.ability_vp9 = 1;
    d.ability_av1 = 1;  // and no VP8: a small machine's VP8 rule stays out of it
  });
  ASSERT_TRUE(login.ok() && login->has_peer_info()) << logs();
  auto frame = peer.read_until([](const kmr::Message& m) { return m.has_video_frame(); }, 30000);
  ASSERT_TRUE(frame.has_value()) << logs();
  EXPECT_EQ(frame->video_frame().has_av1s(), av1) << verdict << logs();
  EXPECT_EQ(frame->video_frame().has_vp9s(), !av1) << verdict << logs();
}

INSTANTIATE_TEST_SUITE_P(StoredVerdict, Av1VerdictTest,
                         ::testing::Values(std::pair{"N", false}, std::pair{"Y", true}),
                         [](const auto& param_info) { return std::string(param_info.param.first); });

// From the attacker's side: a peer that keys its stream and fails the login
// makes the server load the software codecs' module ahead of a session, and
// gets nothing more: no capture starts, no picture is sent.
TEST_F(ServerProcessTest, APeerThatFailsTheLoginGetsOnlyTheCodecsModuleLoaded) {
  auto x = fakes::XvfbServer::start({.screen = "640x360x24", .randr = true});
  ASSERT_TRUE(x.ok()) << x.error();
  display_ = (*x)->display();
  const pid_t server = start_server();
  set_password("e2e-Pass-2");
  ASSERT_FALSE(maps_library(server, "libmarivolte_vpx.so"));
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
  EXPECT_TRUE(eventually([&] { return maps_library(server, "libmarivolte_vpx.so"); })) << logs();
  bool pictures = false;
  auto hash = peer.read_until([&](const kmr::Message& m) {
    pictures = pictures || m.has_video_frame();
    return m.has_hash();
  });
  ASSERT_TRUE(hash.has_value()) << logs();
  ASSERT_TRUE(peer.send(login_message(device_id(), "not-the-Pass-9", hash->hash())).ok());
  auto reply = peer.read_until([&](const kmr::Message& m) {
    pictures = pictures || m.has_video_frame();
    return m.has_login_response();
  });
  ASSERT_TRUE(reply.has_value()) << logs();
  EXPECT_TRUE(reply->login_response().has_error());
  EXPECT_FALSE(pictures);
  // The services start with a login, before its answer: none has.
  const std::string log = logs();
  EXPECT_EQ(log.find("capturing display"), std::string::npos) << log;
  EXPECT_EQ(log.find("new video service"), std::string::npos) << log;
  EXPECT_EQ(log.find("Call snapshot of"), std::string::npos) << log;
}

// Two monitors side by side on one 1280x360 screen, the left one red, the right one blue.
kmr_common::Result<std::unique_ptr<fakes::XvfbServer>> two_monitors() {
  auto x = fakes::XvfbServer::start({.screen = "1280x360x24", .randr = true});
  if (!x) return x;
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"xrandr", "--setmonitor", "*left", "640/169x360/95+0+0", "screen"},
           {"xrandr", "--setmonitor", "right", "640/169x360/95+640+0", "none"},
           {"xsetroot", "-solid", "#c03010"}}) {
    KMR_TRY((*x)->run_client(argv));
  }
  return x;
}

kmr::Message misc_message(kmr::Misc misc) {
  kmr::Message m;
  m.set_misc(std::move(misc));
  return m;
}

TEST_F(ServerProcessTest, CaptureDisplaysWithAnInvalidIndexKeepsTheValidDisplayOnly) {
  auto x = two_monitors();
  ASSERT_TRUE(x.ok()) << x.error();
  display_ = (*x)->display();
  start_server();
  set_password("e2e-Pass-3");
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
  auto login = peer.login(device_id(), "e2e-Pass-3");
  ASSERT_TRUE(login.ok() && login->has_peer_info()) << logs();
  ASSERT_EQ(login->peer_info().displays.size(), 2u) << logs();

  kmr::Misc misc;
  misc.mut_capture_displays().add = {0, 7};
  ASSERT_TRUE(peer.send(misc_message(std::move(misc))).ok());
  EXPECT_TRUE(logged("Ignore 1 invalid Monitor indices, available source count: 2")) << logs();
  // Every frame from now on is display 0's. The sources are chosen in the
  // same step that logged the warning, so a few frames past it tell, and no
  // service for the second monitor was made.
  for (int frames = 0; frames < 5; ++frames) {
    auto m = peer.read_until([](const kmr::Message& f) { return f.has_video_frame(); }, 10000);
    ASSERT_TRUE(m.has_value()) << logs();
    EXPECT_EQ(m->video_frame().display, 0);
  }
  EXPECT_FALSE(logs().find("new video service: monitor1") != std::string::npos) << logs();
}

TEST_F(ServerProcessTest, ScreenshotRequestIsAnsweredWithAPngOfTheScreen) {
  auto x = fakes::XvfbServer::start({.screen = "640x360x24", .randr = true});
  ASSERT_TRUE(x.ok()) << x.error();
  ASSERT_TRUE((*x)->run_client({"xsetroot", "-solid", "#c03010"}).ok());
  display_ = (*x)->display();
  start_server();
  set_password("e2e-Pass-4");
  TestPeer peer;
  ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
  auto login = peer.login(device_id(), "e2e-Pass-4");
  ASSERT_TRUE(login.ok() && login->has_peer_info()) << logs();
  // The service runs once a frame came.
  ASSERT_TRUE(peer.read_until([](const kmr::Message& m) { return m.has_video_frame(); }, 30000)) << logs();

  kmr::Message req;
  req.mut_screenshot_request().display = 0;
  req.mut_screenshot_request().sid = "shot-1";
  ASSERT_TRUE(peer.send(req).ok());
  auto got = peer.read_until([](const kmr::Message& m) { return m.has_screenshot_response(); }, 20000);
  ASSERT_TRUE(got.has_value()) << logs();
  const auto& r = got->screenshot_response();
  EXPECT_EQ(r.sid, "shot-1");
  EXPECT_EQ(r.msg, "");
  const auto png = marivolte::testing::decode_png(r.data.data(), r.data.size(), PNG_FORMAT_RGBA);
  ASSERT_TRUE(png);
  ASSERT_EQ(png->width, 640u);
  ASSERT_EQ(png->height, 360u);
  const uint8_t* mid = png->bytes.data() + (180 * 640 + 320) * 4;
  EXPECT_EQ(std::vector<int>(mid, mid + 4), (std::vector<int>{0xc0, 0x30, 0x10, 0xff}));
}

// A peer asks for another mode of the screen; when it leaves, the screen
// gets its own mode back.
TEST_F(ServerProcessTest, APeersResolutionIsSetOnTheScreenAndRestoredWhenItLeaves) {
  auto x = fakes::XvfbServer::start({.screen = "1280x720x24", .randr = true});
  ASSERT_TRUE(x.ok()) << x.error();
  ASSERT_TRUE((*x)->run_client({"xrandr", "--newmode", "800x600_t", "40", "800", "840", "968", "1056", "600", "601",
                                "605", "628"})
                  .ok());
  ASSERT_TRUE((*x)->run_client({"xrandr", "--addmode", "screen", "800x600_t"}).ok());
  display_ = (*x)->display();
  auto backend = platform::make_display_backend(display_);
  ASSERT_TRUE(backend.ok()) << backend.error();
  auto width = [&]() -> uint32_t {
    auto m = (*backend)->monitors();
    return m.ok() && m->size() == 1 ? (*m)[0].width : 0;
  };
  start_server();
  set_password("e2e-Pass-5");
  {
    TestPeer peer;
    ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
    auto login = peer.login(device_id(), "e2e-Pass-5");
    ASSERT_TRUE(login.ok() && login->has_peer_info()) << logs();
    kmr::Misc misc;
    misc.mut_change_resolution().width = 800;
    misc.mut_change_resolution().height = 600;
    ASSERT_TRUE(peer.send(misc_message(std::move(misc))).ok());
    EXPECT_TRUE(eventually([&] { return width() == 800; })) << logs();
    peer.disconnect();
  }
  EXPECT_TRUE(eventually([&] { return width() == 1280; })) << logs();
}

}  // namespace
}  // namespace marivolte::e2e
