// The video, cursor and screenshot parts behind the real session loop: the
// peer's messages on the loop's stream reach the decoder thread's RGBA slot,
// the cursor UI and the session's screenshot slot.
#include "client/video_loop_parts.hpp"

#include "tests/src/client/loop_fixture.hpp"
#include "tests/src/client/video_session_fake.hpp"
#include "tests/variz/codec_fakes.hpp"
#include "variz/common/codec_options.hpp"
#include "variz/common/video_encoder.hpp"
#include "tests/variz/desktop_scene.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::client::testing {
namespace {

// Keeps the cursor ids in order of arrival and ignores the other cursor calls, so the test can
// compare the whole list.
struct IdsUi final : CursorUi {
  std::vector<uint64_t> ids;
  void set_cursor_data(const kmr::CursorData&) override {}
  void set_cursor_id(uint64_t id) override { ids.push_back(id); }
  void set_cursor_position(int32_t, int32_t) override {}
  void push_session_event(std::string_view, std::vector<std::pair<std::string, std::string>>) override {}
};

TEST_F(LoopTest, VideoCursorAndScreenshotPartsTakeThePeersMessages) {
  auto options = std::make_shared<variz::MemoryCodecOptions>();
  auto hw = std::make_shared<variz::testing::FakeHw>();
  variz::testing::FakeSystemInfo sys;
  variz::CodecContext ctx{options, hw, sys};
  auto enc = variz::VideoEncoder::create(variz::VpxEncoderConfig{160, 120, 1.0f, variz::VpxVideoCodecId::VP9, {}},
                                         false, ctx);
  ASSERT_TRUE(enc.ok());
  variz::testing::DesktopScene scene(160, 120);
  std::vector<uint8_t> yuv, tmp;

  auto vs = std::make_shared<FakeVideoSession>();
  int images = 0;
  VideoView view;
  view.displays = {0};
  // Runs on the decoder thread. Consuming the picture frees the slot for the next one, and the
  // count changes under the session's lock because wait_for reads it under that lock.
  view.events = [&](const VideoUiEvent&) {
    vs->ui.consume_rgba(0, [&](const variz::ImageRgb& img) {
      std::lock_guard lk(vs->mu);
      images += img.w == 160 ? 1 : 0;
    });
    // The count changed outside the session's own recording calls, so the waiting test has to be
    // woken by hand.
    vs->notify();
  };
  vs->ui.add_view(std::move(view));
  VideoThreadDeps deps;
  deps.handler.local_option = [](std::string_view) { return std::string(); };
  // The lambda holds its own share of the fake hardware layer, since it is called later, when a
  // display needs a decoder.
  deps.handler.make_decoder = [hw](variz::CodecFormat f) {
    return std::make_unique<variz::VideoDecoder>(f, std::nullopt, *hw);
  };
  IdsUi cursor_ui;
  CursorCache cache;
  ScreenshotSlot shots;
  std::vector<std::string> notices;
  LoopParts p = parts();
  p.video = std::make_shared<LoopVideoPart>(vs, deps);
  p.cursor = std::make_shared<LoopCursorPart>(cursor_ui, cache, [] { return std::string("1.5.5"); });
  p.screenshot = std::make_shared<LoopScreenshotPart>(
      shots, [&](const std::string&, const std::string& m) { notices.push_back(m); });
  // Capture begins before the loop starts, so no early line is missed by the count below.
  kmr_common::log::ScopedCapture logs;
  start(true, p);

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(variz::convert_to_yuv(scene.frame(i), enc->encoder().yuvfmt(), yuv, tmp).ok());
    // The timestamps rise by 33 for each picture: 0, 33 and 66.
    auto vf = enc->encoder().encode_to_message(variz::EncodeInput{std::span<const uint8_t>(yuv)}, i * 33);
    ASSERT_TRUE(vf.ok());
    kmr::Message m;
    m.set_video_frame(std::move(vf).value());
    peer_send(m);
  }
  // Decoding runs on another thread, so the pictures arrive some time after peer_send returns. The
  // wait also proves that none of the three was dropped at a busy slot.
  ASSERT_TRUE(vs->wait_for([&] { return images == 3; }));
  // Three frames came in but the line is logged once, for the first alone.
  EXPECT_EQ(logs.count("Received first video frame"), 1u);

  kmr::Message id;
  id.set_cursor_id(42);
  // The cursor id and the screenshot pass through no decoder thread, so their results are checked
  // straight after sending.
  peer_send(id);
  EXPECT_EQ(cursor_ui.ids, std::vector<uint64_t>{42});

  kmr::Message shot;
  shot.mut_screenshot_response().data = kmr_common::Bytes::from_string("png");
  peer_send(shot);
  EXPECT_EQ(notices, std::vector<std::string>{""});
  // The image bytes wait in the slot until taken; the notice carries only a message text.
  auto taken = shots.take();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->to_string(), "png");
}

}  // namespace
}  // namespace marivolte::client::testing
