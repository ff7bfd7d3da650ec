/*
 * Drives encoded frames through the router to the UI slot and the recorder, with real codecs and a
 * fake session. The router queues a frame for its display's decoder thread, which converts the
 * picture into the display's slot and calls the view's events, where the test takes it. Those
 * calls come on the decoder thread, so shared results are guarded by the session's mutex and
 * awaited with wait_for. Several tests end the router in an inner block before they read the
 * results. The last tests call the video handler and the UI hand-over directly, without threads.
 */
#include <gtest/gtest.h>
#include <libyuv.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>

#include "client/video_router.hpp"
#include "kmr_common/log/log.hpp"
#include "tests/src/client/video_session_fake.hpp"
#include "tests/variz/codec_fakes.hpp"
#include "tests/variz/desktop_scene.hpp"
#include "variz/common/codec_options.hpp"
#include "variz/common/video_encoder.hpp"

namespace marivolte::client {
namespace {

using testing::FakeVideoSession;
using variz::CodecFormat;

constexpr uint32_t kW = 320, kH = 240;

// Real encoders over the test codec context; the decoders share its fake
// hardware layer so nothing probes this machine's.
struct Codecs {
  std::shared_ptr<variz::MemoryCodecOptions> options = std::make_shared<variz::MemoryCodecOptions>();
  std::shared_ptr<variz::testing::FakeHw> hw = std::make_shared<variz::testing::FakeHw>();
  variz::testing::FakeSystemInfo sys;
  // Built from the three members above, and members initialize in declaration order, so this one
  // has to stay below them.
  variz::CodecContext ctx{options, hw, sys};

  // Encodes the first n scene pictures as one stream and stamps the display on each frame
  // afterwards. The scene is drawn anew from its size, so a test can later rebuild picture i and
  // compare it with what was decoded.
  std::vector<kmr::VideoFrame> encode(const variz::EncoderCfg& cfg, int n, int display = 0) {
    auto enc = variz::VideoEncoder::create(cfg, false, ctx);
    EXPECT_TRUE(enc.ok()) << enc.error();
    variz::testing::DesktopScene scene(kW, kH);
    std::vector<kmr::VideoFrame> out;
    std::vector<uint8_t> yuv, tmp;
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(variz::convert_to_yuv(scene.frame(i), enc->encoder().yuvfmt(), yuv, tmp).ok());
      auto vf = enc->encoder().encode_to_message(variz::EncodeInput{std::span<const uint8_t>(yuv)}, i * 33);
      EXPECT_TRUE(vf.ok()) << vf.error();
      vf->display = display;
      out.push_back(*vf);
    }
    return out;
  }

  // Without a clock the deps keep their default one. The save directory does not exist, so a test
  // that records to disk has to set its own.
  VideoThreadDeps deps(SteadyNow now = nullptr) {
    VideoThreadDeps d;
    d.handler.local_option = [](std::string_view) { return std::string(); };
    d.handler.save_directory = [] { return std::string("/nonexistent"); };
    // The init-capture copies the shared pointer, so decoders made later still have their hardware
    // layer, whatever happens to this object.
    d.handler.make_decoder = [hw = hw](CodecFormat f) { return std::make_unique<variz::VideoDecoder>(f, std::nullopt, *hw); };
    if (now) d.now = std::move(now);
    return d;
  }
};

// Wraps the bytes as they are, without encoding, so a test can send data that no decoder accepts.
// The key flag is the caller's claim and is not derived from the data.
kmr::VideoFrame vp9_frame(int display, bool key, std::vector<uint8_t> data) {
  kmr::EncodedVideoFrame e;
  e.data = kmr_common::Bytes(std::move(data));
  e.key = key;
  kmr::EncodedVideoFrames frames;
  frames.frames.push_back(std::move(e));
  kmr::VideoFrame f;
  f.set_vp9s(std::move(frames));
  f.display = display;
  return f;
}

// A UI view that takes every RGBA image at once and keeps the last one.
struct ConsumingView {
  explicit ConsumingView(FakeVideoSession& session) : s(session) {}
  FakeVideoSession& s;
  std::vector<uint8_t> last;  // BGRA, packed rows
  uint32_t w = 0, h = 0;
  std::optional<variz::ShownPart> part;
  int images = 0;
  std::function<void()> on_image;  // on the decoder thread, inside the hand-over

  void attach(int display) {
    VideoView v;
    v.displays = {display};
    // Captures this, so the view has to outlive the router whose threads call it. The tests
    // declare the view first, or end the router in an inner block.
    v.events = [this, display](const VideoUiEvent& e) {
      if (e.kind != VideoUiEvent::Kind::Rgba) return;
      // Taking the picture frees the slot. If it stayed filled, the next picture would be dropped
      // and the image counts in the tests would fall short.
      s.ui.consume_rgba(display, [&](const variz::ImageRgb& img) {
        // wait_for reads the count under this same mutex, so the picture, its size and the count
        // change together for the waiting test.
        std::lock_guard lk(s.mu);
        last.assign(img.raw.begin(), img.raw.end());
        w = img.w;
        h = img.h;
        part = img.part;
        ++images;
      });
      // Called after the lock above has ended, so the hook may lock the session itself, as the
      // decode rate test does.
      if (on_image) on_image();
      s.notify();
    };
    id = s.ui.add_view(std::move(v));
  }
  int id = 0;
};

// The slot holds BGRA, as the scene.
double psnr_against_scene(const std::vector<uint8_t>& bgra, uint32_t w, uint32_t h, uint32_t frame) {
  // Rebuilds the scene at the same size and compares it with packed rows, where a row is w * 4
  // bytes: 1280 for a width of 320.
  variz::testing::DesktopScene scene(w, h);
  const auto& src = scene.frame(frame);
  return variz::testing::psnr_bgra(src.data.data(), src.stride, bgra.data(), w * 4, w, h);
}

TEST(VideoDecoderThread, EncodedPicturesReachTheRgbaSlot) {
  struct Case {
    const char* name;
    variz::EncoderCfg cfg;
  };
  for (const auto& c : {Case{"VP9", variz::VpxEncoderConfig{kW, kH, 1.0f, variz::VpxVideoCodecId::VP9, {}}},
                        Case{"VP8", variz::VpxEncoderConfig{kW, kH, 1.0f, variz::VpxVideoCodecId::VP8, {}}},
                        Case{"AV1", variz::AomEncoderConfig{kW, kH, 1.0f, {}}}}) {
    SCOPED_TRACE(c.name);
    Codecs codecs;
    auto frames = codecs.encode(c.cfg, 8, 1);
    auto session = std::make_shared<FakeVideoSession>();
    ConsumingView view(*session);
    view.attach(1);
    {
      VideoRouter router(session, codecs.deps());
      // The returned list holds messages for the peer. It stays empty because this session sets
      // neither virtual displays nor privacy mode.
      for (auto& f : frames) EXPECT_TRUE(router.handle_video_frame(f).empty());
      ASSERT_TRUE(session->wait_for([&] { return view.images == 8; })) << view.images;
      ASSERT_EQ(router.threads().size(), 1u);
      // One display was fed, number 1, and its eight pictures are all counted as decoded. Taking
      // the stats starts the count again, which the next line checks.
      EXPECT_EQ(router.take_stats(), (std::vector<DisplayVideoStats>{{1, 0, FrameQueue::kCapacity, std::nullopt, 8}}));
      EXPECT_EQ(router.take_stats().at(0).decoded, 0u);  // taken
      EXPECT_EQ(router.chroma_text(), "4:2:0");
      EXPECT_EQ(router.last_codec_format(), frame_codec_format(frames[0]));
    }
    std::lock_guard lk(session->mu);
    ASSERT_EQ(view.w, kW);
    ASSERT_EQ(view.h, kH);
    // The view keeps the last picture, number 7 counting from 0. The codecs lose detail, so the
    // check is a noise limit in dB and not equal bytes.
    EXPECT_GT(psnr_against_scene(view.last, kW, kH, 7), 30.0);
    EXPECT_TRUE(session->refreshes.empty());
    EXPECT_TRUE(session->unsupported.empty());
  }
}

// The view's shown part reaches the decoder: the slot holds that part at its
// scale, the picture that a whole conversion scaled would give.
TEST(VideoDecoderThread, TheSlotHoldsThePartTheViewShows) {
  Codecs codecs;
  auto frames = codecs.encode(variz::VpxEncoderConfig{kW, kH, 1.0f, variz::VpxVideoCodecId::VP9, {}}, 4, 0);
  auto session = std::make_shared<FakeVideoSession>();
  ConsumingView view(*session);
  view.attach(0);
  // The order is source size, size of the whole scaled picture, then the part's offset and size.
  // Here 320x240 is scaled to 160x120 and shown in full from 0,0.
  const variz::ShownPart half{kW, kH, kW / 2, kH / 2, 0, 0, kW / 2, kH / 2};
  // Set before the first frame goes in, so all four pictures are converted for this part and none
  // at full size.
  session->ui.set_view_shown(view.id, 0, half);
  {
    VideoRouter router(session, codecs.deps());
    for (auto& f : frames) EXPECT_TRUE(router.handle_video_frame(f).empty());
    ASSERT_TRUE(session->wait_for([&] { return view.images == 4; })) << view.images;
  }
  std::lock_guard lk(session->mu);
  EXPECT_EQ(view.part, half);
  ASSERT_EQ(view.w, kW / 2);
  ASSERT_EQ(view.h, kH / 2);
  variz::testing::DesktopScene scene(kW, kH);
  const auto& src = scene.frame(3);
  // The reference is made the long way, by scaling the source picture to 160x120 with four bytes a
  // pixel: 76800 bytes.
  std::vector<uint8_t> expected(size_t{kW / 2} * (kH / 2) * 4);
  ASSERT_EQ(libyuv::ARGBScale(src.data.data(), static_cast<int>(src.stride), kW, kH, expected.data(), kW / 2 * 4, kW / 2,
                              kH / 2, libyuv::kFilterBilinear),
            0);
  EXPECT_GT(variz::testing::psnr_bgra(expected.data(), kW / 2 * 4, view.last.data(), kW / 2 * 4, kW / 2, kH / 2), 28.0);
}

// Frames come only when the peer's screen changes: a part shown anew on a
// still screen (a scroll at 100 %, a zoom) is made at once from the last
// picture, right at named places, at the part's size.
TEST(VideoDecoderThread, APartShownAnewOnAStillScreenIsMadeFromTheLastPicture) {
  struct Case {
    const char* name;
    variz::EncoderCfg cfg;
    variz::ShownPart before, after;
  };
  const variz::ShownPart half{kW, kH, kW / 2, kH / 2, 0, 0, kW / 2, kH / 2};
  // A 200x150 window at full scale. Scrolled to 117,85 it ends at 317,235, still inside 320x240;
  // the odd offsets make the part start within a 2x2 chroma block of a 4:2:0 picture.
  const variz::ShownPart left{kW, kH, kW, kH, 0, 0, 200, 150};
  for (const auto& c :
       {Case{"VP9 scroll at 100 %", variz::VpxEncoderConfig{kW, kH, 1.0f, variz::VpxVideoCodecId::VP9, {}}, left,
             {kW, kH, kW, kH, 117, 85, 200, 150}},
        Case{"VP9 zoom", variz::VpxEncoderConfig{kW, kH, 1.0f, variz::VpxVideoCodecId::VP9, {}}, half,
             {kW, kH, 240, 180, 40, 30, 160, 120}},
        Case{"AV1 zoom", variz::AomEncoderConfig{kW, kH, 1.0f, {}}, half, {kW, kH, 240, 180, 40, 30, 160, 120}}}) {
    SCOPED_TRACE(c.name);
    Codecs codecs;
    auto frames = codecs.encode(c.cfg, 4, 0);
    auto session = std::make_shared<FakeVideoSession>();
    ConsumingView view(*session);
    view.attach(0);
    // The first four pictures are made for the old part, so the fifth can match the new part only
    // if it was converted anew.
    session->ui.set_view_shown(view.id, 0, c.before);
    {
      VideoRouter router(session, codecs.deps());
      for (auto& f : frames) EXPECT_TRUE(router.handle_video_frame(f).empty());
      ASSERT_TRUE(session->wait_for([&] { return view.images == 4; })) << view.images;
      // The result tells whether the part changed, and so whether a new conversion is worth asking
      // for.
      EXPECT_TRUE(session->ui.set_view_shown(view.id, 0, c.after));
      EXPECT_FALSE(session->ui.set_view_shown(view.id, 0, c.after));  // no change, nothing to make
      // No frame is sent here, so the fifth image can come only from the picture the decoder
      // already has.
      router.convert_again(0);
      ASSERT_TRUE(session->wait_for([&] { return view.images == 5; })) << view.images;
    }
    std::lock_guard lk(session->mu);
    EXPECT_EQ(view.images, 5);
    EXPECT_EQ(view.part, c.after);
    ASSERT_EQ(view.w, c.after.w);
    ASSERT_EQ(view.h, c.after.h);
    variz::testing::DesktopScene scene(kW, kH);
    const auto& src = scene.frame(3);
    // The whole picture is scaled first and the part is cut out after, so an offset applied at the
    // wrong scale would show up as noise.
    std::vector<uint8_t> whole(size_t{c.after.whole_w} * c.after.whole_h * 4);
    const int ww = static_cast<int>(c.after.whole_w), wh = static_cast<int>(c.after.whole_h);
    ASSERT_EQ(libyuv::ARGBScale(src.data.data(), static_cast<int>(src.stride), kW, kH, whole.data(), ww * 4, ww, wh,
                                libyuv::kFilterBilinear),
              0);
    // For the zoom, row 30 and column 40 of a 240 wide picture give (30 * 240 + 40) * 4 = byte
    // 28960. Rows are then stepped by the whole picture's stride and not the part's.
    const uint8_t* at = whole.data() + (size_t{c.after.y} * c.after.whole_w + c.after.x) * 4;
    EXPECT_GT(variz::testing::psnr_bgra(at, ww * 4, view.last.data(), c.after.w * 4, c.after.w, c.after.h), 28.0);
  }
}

// A window holds the picture it shows until the next one comes. The decoder
// writes each picture into the buffer the window let go of: two buffers take
// turns, and the decoder keeps none of its own between pictures.
TEST(VideoDecoderThread, TwoBuffersTakeTurnsWhileTheWindowHoldsWhatItShows) {
  Codecs codecs;
  auto frames = codecs.encode(variz::VpxEncoderConfig{kW, kH, 1.0f, variz::VpxVideoCodecId::VP9, {}}, 8, 0);
  auto session = std::make_shared<FakeVideoSession>();
  std::optional<SessionVideoUi::Frame> shown;  // decoder thread only, inside the hand-over
  std::vector<const uint8_t*> buffers;
  VideoView v;
  v.displays = {0};
  // Declared ahead of the lambda that captures it by reference; add_view fills it in before any
  // frame is sent.
  int id = 0;
  v.events = [&](const VideoUiEvent& e) {
    if (e.kind != VideoUiEvent::Kind::Rgba) return;
    // The frame holds the picture's buffer. The acknowledgement on the next line frees the slot
    // for new pictures but leaves the held bytes alone.
    auto f = session->ui.rgba_frame(0);
    session->ui.next_rgba(id, 0);
    if (!f) return;
    std::lock_guard lk(session->mu);
    buffers.push_back(f->data);
    // Replacing the shown frame lets go of the one before it, so that buffer is free when the
    // decoder needs one for the next picture.
    shown = std::move(f);
    session->notify();
  };
  id = session->ui.add_view(std::move(v));
  {
    VideoRouter router(session, codecs.deps());
    for (auto& f : frames) EXPECT_TRUE(router.handle_video_frame(f).empty());
    ASSERT_TRUE(session->wait_for([&] { return buffers.size() == 8; })) << buffers.size();
  }
  std::lock_guard lk(session->mu);
  // The first pictures may still bring in new buffers, so the check starts at picture 3, which
  // must reuse the buffer of picture 1.
  for (size_t i = 3; i < buffers.size(); ++i) EXPECT_EQ(buffers[i], buffers[i - 2]) << "picture " << i;
  // Without this line a single buffer used for all pictures would pass the loop above as well.
  EXPECT_NE(buffers[6], buffers[7]);
}

TEST(VideoDecoderThread, FailedFirstFrameMarksTheCodecUnsupportedOnce) {
  Codecs codecs;
  auto session = std::make_shared<FakeVideoSession>();
  kmr_common::log::ScopedCapture cap;
  {
    VideoRouter router(session, codecs.deps());
    // Seven bytes that are no VP9 picture, marked as a key frame, so the very first decode fails
    // and there is no earlier picture to fall back on.
    for (int i = 0; i < 3; ++i) router.handle_video_frame(vp9_frame(0, true, {0xde, 0xad, 0xbe, 0xef, 1, 2, 3}));
    // Every failed frame asks for a key frame.
    ASSERT_TRUE(session->wait_for([&] { return session->refreshes.size() == 3; }));
  }
  EXPECT_EQ(session->refreshes, (std::vector<int>{0, 0, 0}));
  // Three frames failed, yet the codec is listed once: repeated failures must not add it again.
  EXPECT_EQ(session->unsupported, std::vector<CodecFormat>{CodecFormat::VP9});
  EXPECT_EQ(session->sent.size(), 1u);  // one supported-decodings announcement
  EXPECT_EQ(cap.count("decode first frame failed"), 1u);
  // Per-frame failures pass the display's rate gate once in its period.
  EXPECT_EQ(cap.count("Failed to handle video frame, fail counter: 3"), 1u);
  // Only three frames were sent, so a count of 4 would mean that one failure was counted twice.
  EXPECT_FALSE(cap.contains("fail counter: 4"));
  EXPECT_EQ(cap.count("handle video frame error, "), 1u);
  // The line carries a count of 3, so the codec is marked at the third failure in a row and not at
  // the first.
  EXPECT_TRUE(cap.contains("mark VP9 decoder as unsupported, valid:true, fail_counter:3, all unsupported:[VP9]"));
}

TEST(VideoDecoderThread, DecodeRateComesFromTheInjectedClock) {
  Codecs codecs;
  auto frames = codecs.encode(variz::VpxEncoderConfig{kW, kH, 1.0f, variz::VpxVideoCodecId::VP9, {}}, 14);
  // Each reading moves 5 ms on: every decode takes 5 ms, 200 frames per second.
  auto t = std::make_shared<std::atomic<int64_t>>(0);
  // fetch_add returns the old value, so the readings are 5, 10, 15 ms and so on. A start and an
  // end reading lie 5 ms apart, and 1000 / 5 gives 200 frames per second.
  auto now = [t] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(t->fetch_add(5) + 5)); };
  auto session = std::make_shared<FakeVideoSession>();
  ConsumingView view(*session);
  view.attach(0);
  // Read from inside each hand-over, before that frame's timing is booked.
  std::atomic<VideoShared*> shared{nullptr};
  std::vector<std::optional<uint32_t>> fps_seen;
  // The first picture can arrive before the test has stored the pointer; it then counts as having
  // no rate yet.
  view.on_image = [&] {
    std::lock_guard lk(session->mu);
    fps_seen.push_back(shared.load() ? shared.load()->decode_fps() : std::nullopt);
  };
  VideoRouter router(session, codecs.deps(now));
  router.handle_video_frame(frames[0]);
  // The display's thread exists only once its first frame has been handled, so the pointer cannot
  // be fetched earlier.
  shared = &router.threads().at(0)->shared();
  for (int i = 1; i < 14; ++i) router.handle_video_frame(frames[i]);
  ASSERT_TRUE(session->wait_for([&] { return view.images == 14; }));
  // Three warm-up frames, then the rate comes with the tenth timed one.
  std::lock_guard lk(session->mu);
  ASSERT_EQ(fps_seen.size(), 14u);
  // Index 12 is the 13th hand-over, with 12 frames booked: 3 warm-up and 9 timed. At index 13 the
  // tenth timed frame is booked and the rate is there.
  EXPECT_EQ(fps_seen[12], std::nullopt);
  EXPECT_EQ(fps_seen[13], 200u);
}

// A UI that holds the decoder thread inside its first notice, so that the
// loop's pushes pile up in the frame queue.
struct BlockingView {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  void attach(SessionVideoUi& ui) {
    VideoView v;
    v.displays = {0};
    // Blocks for any kind of notice. Once released the flag stays set, so later notices pass
    // straight through.
    v.events = [this](const VideoUiEvent&) {
      std::unique_lock lk(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lk, [&] { return released; });
    };
    ui.add_view(std::move(v));
  }
  // When this returns true, the decoder thread has taken the first frame off the queue and stands
  // still, so a test can count what it pushes from here on. It gives up after 20 seconds.
  bool wait_entered() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(20), [&] { return entered; });
  }
  // The decoder thread waits for this with no time limit, so a test calls it before the display or
  // the router is taken down.
  void release() {
    std::lock_guard lk(mu);
    released = true;
    cv.notify_all();
  }
};

// A router of VP9 frames whose view holds the first one: what comes next
// queues behind it.
class HeldRouter {
 public:
  explicit HeldRouter(int frame_count)
      : frames_(codecs_.encode(variz::VpxEncoderConfig{kW, kH, 1.0f, variz::VpxVideoCodecId::VP9, {}}, frame_count)),
        session_([this] {
          auto s = std::make_shared<FakeVideoSession>();
          ui_.attach(s->ui);
          return s;
        }()),
        router_(session_, codecs_.deps()) {
    router_.handle_video_frame(frames_[0]);
  }
  // Gives references and not copies, so the names a test binds are the members themselves.
  auto parts() { return std::tie(frames_, session_, ui_, router_); }

 private:
  // The order of the members matters: the frames need the codecs, and the session's initializer
  // attaches the view, so both are built before what uses them. Destruction runs backwards and
  // ends the router first, while the view and the session still exist.
  Codecs codecs_;
  std::vector<kmr::VideoFrame> frames_;
  BlockingView ui_;
  std::shared_ptr<FakeVideoSession> session_;
  VideoRouter router_;
};

TEST(VideoRouting, The121stQueuedFrameDisplacesTheOldestAndAsksForOneRefresh) {
  HeldRouter held(2);
  auto [frames, session, ui, router] = held.parts();
  // Without this wait the first frame might still be in the queue, and the pushes below would
  // reach the limit one frame early.
  ASSERT_TRUE(ui.wait_entered());
  for (size_t i = 0; i < FrameQueue::kCapacity; ++i) router.handle_video_frame(frames[1]);
  EXPECT_EQ(router.threads().at(0)->queue().size(), FrameQueue::kCapacity);
  {
    std::lock_guard lk(session->mu);
    EXPECT_TRUE(session->refreshes.empty());
  }
  // One frame over the limit: the size stays the same because the oldest goes, and the gap left in
  // the stream is why a refresh is asked for.
  router.handle_video_frame(frames[1]);
  EXPECT_EQ(router.threads().at(0)->queue().size(), FrameQueue::kCapacity);
  {
    std::lock_guard lk(session->mu);
    EXPECT_EQ(session->refreshes, std::vector<int>{0});
  }
  // What is still queued when the session drops the display is not decoded.
  router.set_discard(0);
  // The discard mark is already set when the decoder thread wakes, so it can skip the backlog
  // before the display is removed.
  ui.release();
  router.remove_display(0);
  EXPECT_TRUE(router.threads().empty());
}

TEST(VideoRouting, AKeyFrameFloodIsCutWhileTheDecoderIsBehind) {
  HeldRouter held(1);
  auto [frames, session, ui, router] = held.parts();
  ASSERT_TRUE(ui.wait_entered());
  // The stream's first picture is a key frame. The held thread takes none of the copies, so
  // exactly the five above the limit are turned away.
  for (size_t i = 0; i < VideoRouter::kMaxWaitingKeyFrames + 5; ++i) router.handle_video_frame(frames[0]);
  EXPECT_EQ(router.threads().at(0)->waiting_messages(), VideoRouter::kMaxWaitingKeyFrames);
  {
    std::lock_guard lk(session->mu);
    // Each frame turned away asks for a refresh of display 0, which makes five requests.
    EXPECT_EQ(session->refreshes, std::vector<int>(5, 0));
  }
  ui.release();
}

TEST(VideoRouting, DisplayIndicesOutsideTheLimitGetNoThread) {
  Codecs codecs;
  auto session = std::make_shared<FakeVideoSession>();
  VideoRouter router(session, codecs.deps());
  struct Case {
    int display;
    bool thread;
  };
  // Tests both edges of the range: -1 and kMaxDisplays are just outside, kMaxDisplays - 1 is the
  // last index inside. The extreme values check that no narrowing brings a far index back into
  // range.
  for (const auto& c : {Case{-1, false}, Case{VideoRouter::kMaxDisplays, false},
                        Case{std::numeric_limits<int32_t>::max(), false}, Case{std::numeric_limits<int32_t>::min(), false},
                        Case{VideoRouter::kMaxDisplays - 1, true}, Case{3, true}}) {
    // The frame carries no picture; the display index alone decides whether a thread is made.
    kmr::VideoFrame f;
    f.display = c.display;
    router.handle_video_frame(f);
    EXPECT_EQ(router.threads().count(c.display), c.thread ? 1u : 0u) << c.display;
  }
  // All cases share one router, so the two accepted displays are the only ones left with threads.
  EXPECT_EQ(router.threads().size(), 2u);
  // A Reset before a display's first decoded frame does nothing; a new
  // display never disturbs another's thread.
  router.reset_decoder(std::nullopt);
  router.reset_decoder(3);
}

TEST(VideoRouting, FirstFrameAsksForVirtualDisplaysAndPrivacyMode) {
  struct Case {
    const char* name;
    PeerVideoFacts facts;
    std::map<std::string, std::string> options;
    std::vector<int> virtual_displays;
    std::optional<std::string> privacy_impl;
  };
  const PeerVideoFacts windows_idd{"1.5.5", "Windows", true, "veltrano_idd", false};
  const PeerVideoFacts linux_peer{"1.5.5", "Linux", true, "veltrano_idd", false};
  // In the list "0,x,,2, 3" only 0 and 2 count: x is no number, one entry is empty and the last
  // begins with a space. Privacy through a virtual display needs a peer that has one, and the old
  // peer and the camera view get no request at all.
  const std::vector<Case> cases = {
      {"idd peer", windows_idd, {{"virtual-display", "0,x,,2, 3"}}, {0, 2}, std::nullopt},
      {"not installed", {"1.5.5", "Windows", false, "amyuni_idd", false}, {{"virtual-display", "1"}}, {}, std::nullopt},
      {"privacy default impl", linux_peer, {{"privacy-mode", "Y"}}, {}, ""},
      {"privacy needs virtual display", linux_peer,
       {{"privacy-mode", "Y"}, {"privacy-mode-impl-key", "privacy_mode_impl_virtual_display"}}, {}, std::nullopt},
      {"privacy on idd peer", windows_idd,
       {{"privacy-mode", "Y"}, {"privacy-mode-impl-key", "privacy_mode_impl_virtual_display"}}, {},
       "privacy_mode_impl_virtual_display"},
      {"old peer", {"1.2.3", "Linux", false, "", false}, {{"privacy-mode", "Y"}}, {}, std::nullopt},
      {"camera view", {"1.5.5", "Windows", true, "veltrano_idd", true},
       {{"virtual-display", "0"}, {"privacy-mode", "Y"}}, {}, std::nullopt},
  };
  Codecs codecs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = std::make_shared<FakeVideoSession>();
    // Facts and options are in place before the first frame, since that frame is what reads them.
    session->facts = c.facts;
    session->options = c.options;
    VideoRouter router(session, codecs.deps());
    kmr::VideoFrame f;
    auto out = router.handle_video_frame(f);
    std::vector<int> displays;
    // An unset value means no privacy message came. A set but empty one means a message without an
    // implementation key, as in the default case.
    std::optional<std::string> impl;
    for (const auto& m : out) {
      ASSERT_TRUE(m.has_misc());
      if (m.misc().has_toggle_virtual_display()) {
        EXPECT_TRUE(m.misc().toggle_virtual_display().on);
        displays.push_back(m.misc().toggle_virtual_display().display);
      } else {
        ASSERT_TRUE(m.misc().has_toggle_privacy_mode());
        EXPECT_TRUE(m.misc().toggle_privacy_mode().on);
        impl = m.misc().toggle_privacy_mode().impl_key;
      }
    }
    EXPECT_EQ(displays, c.virtual_displays);
    EXPECT_EQ(impl, c.privacy_impl);
    EXPECT_TRUE(router.handle_video_frame(f).empty());  // once per session
  }
}

TEST(RecordingSwitch, FollowsRequestAndPermission) {
  Codecs codecs;
  auto session = std::make_shared<FakeVideoSession>();
  VideoRouter router(session, codecs.deps());
  // Reads the session without its lock. No frame is handled in this test, so no decoder thread is
  // running.
  auto status_sent = [&] {
    std::vector<bool> out;
    for (const auto& m : session->sent) out.push_back(m.misc().client_record_status());
    return out;
  };
  auto events = [&] {
    std::vector<std::string> out;
    for (const auto& [name, fields] : session->events) out.push_back(name + "=" + fields.at(0).second);
    return out;
  };
  router.record_screen_command(true);  // no permission yet: the request is cleared
  EXPECT_FALSE(router.recording());
  EXPECT_FALSE(session->record_request);
  // The permission alone starts nothing, because the refused request was cleared and has to be
  // made again.
  session->record_permission = true;
  router.handle_record_screen();
  EXPECT_FALSE(router.recording());  // a later grant does not revive the request
  router.record_screen_command(true);
  router.handle_record_screen();  // unchanged inputs: no second event
  EXPECT_TRUE(router.recording());
  session->record_permission = false;  // revoked while recording
  router.handle_record_screen();
  EXPECT_FALSE(router.recording());
  EXPECT_FALSE(session->record_request);
  // Only real changes are announced: the refused request and the repeated call leave no trace in
  // either list.
  EXPECT_EQ(events(), (std::vector<std::string>{"record_status=true", "record_status=false"}));
  EXPECT_EQ(status_sent(), (std::vector<bool>{true, false}));
}

TEST(RecordingSwitch, FirstDisplayThreadAppliesTheAutoRecordOption) {
  Codecs codecs;
  auto session = std::make_shared<FakeVideoSession>();
  session->record_permission = true;
  auto deps = codecs.deps();
  // Turns on this one option and leaves the others empty, so nothing else changes its default
  // behavior.
  deps.handler.local_option = [](std::string_view key) {
    return std::string(key == "allow-auto-record-outgoing" ? "Y" : "");
  };
  VideoRouter router(session, deps);
  kmr::VideoFrame f;
  // No record command is given. The first display's thread starts the recording, as the session
  // already has the permission.
  router.handle_video_frame(f);
  EXPECT_TRUE(router.recording());
  EXPECT_TRUE(session->record_request);
  f.display = 1;
  router.handle_video_frame(f);  // a second display changes nothing
  EXPECT_EQ(session->events.size(), 1u);
}

TEST(RecordingSwitch, DecoderThreadsRecordWhileOn) {
  namespace fs = std::filesystem;
  // The process id in the name keeps test runs at the same time apart, and the removal below
  // clears what an earlier run with the same id left.
  const fs::path dir = fs::temp_directory_path() / ("video-rec-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  Codecs codecs;
  auto frames = codecs.encode(variz::VpxEncoderConfig{kW, kH, 1.0f, variz::VpxVideoCodecId::VP9, {}}, 6, 2);
  auto session = std::make_shared<FakeVideoSession>();
  session->record_permission = true;
  ConsumingView view(*session);
  view.attach(2);
  auto deps = codecs.deps();
  deps.handler.local_option = [](std::string_view key) {
    return std::string(key == "allow-auto-record-outgoing" ? "Y" : "");
  };
  deps.handler.save_directory = [dir] { return dir.string(); };
  // A second passes between readings, so the short file is kept.
  auto steady = std::make_shared<std::atomic<int64_t>>(0);
  variz::record::RecordingContext ctx;
  // Each reading moves the clock on by one second, so five frames span several seconds even though
  // the test runs much faster.
  ctx.steady = [steady] { return std::chrono::steady_clock::time_point(std::chrono::seconds(++*steady)); };
  deps.handler.context_template = ctx;
  {
    // The router lives in a block of its own and is gone before the directory is listed and the
    // file's size is read.
    VideoRouter router(session, deps);
    for (int i = 0; i < 5; ++i) router.handle_video_frame(frames[i]);
    // The five frames have to be decoded before the stop, or the switch could overtake frames
    // still in the queue and leave them out of the file.
    ASSERT_TRUE(session->wait_for([&] { return view.images == 5; }));
    router.record_screen_command(false);
    // A frame after the stop is still decoded and shown. The single file found below proves that
    // it did not open a second recording.
    router.handle_video_frame(frames[5]);
    ASSERT_TRUE(session->wait_for([&] { return view.images == 6; }));
    EXPECT_FALSE(router.recording());
  }
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_NE(name.find("123456789"), std::string::npos) << name;
  EXPECT_NE(name.find("display2"), std::string::npos) << name;
  EXPECT_EQ(files[0].extension(), ".webm");
  EXPECT_GT(fs::file_size(files[0]), 0u);
  fs::remove_all(dir);
}

TEST(VideoHandlers, RowAlignmentFollowsTheTextureOption) {
  struct Case {
    const char* value;
    uint32_t align;
  };
  // Only a capital Y turns alignment on. Other values, even a small y or 1, leave rows at
  // alignment 1, which means no padding.
  for (const auto& c : {Case{"Y", 64}, Case{"y", 1}, Case{"1", 1}, Case{"N", 1}, Case{"", 1}}) {
    EXPECT_EQ(rgba_row_alignment(c.value), c.align) << c.value;
  }
  Codecs codecs;
  std::string option = "Y";
  auto deps = codecs.deps().handler;
  // Captures the string by reference, so the change further down is seen the next time the handler
  // asks.
  deps.local_option = [&](std::string_view) { return option; };
  VideoHandler h(CodecFormat::VP9, 2, deps);
  EXPECT_EQ(h.rgb.align, 64u);
  option = "N";  // read again at the next reset
  // Puts the handler in the state of one that has already failed, so the reset has something to
  // clear.
  h.fail_counter = 7;
  h.first_frame = false;
  // Without a format the reset keeps the current one and clears only the state; a given format, as
  // below, replaces it.
  h.reset(std::nullopt);
  EXPECT_EQ(h.format(), CodecFormat::VP9);
  EXPECT_EQ(h.rgb.align, 1u);
  EXPECT_EQ(h.fail_counter, 0u);
  EXPECT_TRUE(h.first_frame);
  h.reset(CodecFormat::AV1);
  EXPECT_EQ(h.format(), CodecFormat::AV1);
}

TEST(VideoHandlers, RecordingStartsReplaceAndStopEmpties) {
  Codecs codecs;
  VideoHandler h(CodecFormat::VP9, 0, codecs.deps().handler);
  // A stop with nothing recording is harmless, and the slot is there from the start, so it can be
  // read without a check.
  h.record_screen(false, "id", 0, false);  // stop when not recording
  EXPECT_FALSE(h.recording());
  EXPECT_FALSE(h.recorder_slot()->recorder);
  h.record_screen(true, "id", 0, false);
  auto first = h.recorder_slot();
  EXPECT_TRUE(h.recording());
  ASSERT_TRUE(first->recorder);
  h.record_screen(true, "id", 0, false);
  // A second start without a stop puts a new slot in place of the first and does not refill the
  // old one.
  EXPECT_NE(h.recorder_slot(), first);
  EXPECT_TRUE(h.recorder_slot()->recorder);
  h.record_screen(false, "id", 0, false);
  EXPECT_FALSE(h.recording());
  EXPECT_FALSE(h.recorder_slot()->recorder);
}

// A texture renderer that counts what reaches it.
struct CountingRenderer final : VideoRenderer {
  int calls = 0;
  // Only the first call returns true, which stands for a texture newly ready to show. The view is
  // told of that one alone, though later pictures are drawn too.
  bool on_rgba(int, const variz::ImageRgb&) override { return ++calls == 1; }
};

TEST(VideoUiHandOver, SlotsNoticesAndTextures) {
  variz::ImageRgb img;
  // A 2x2 picture with four bytes a pixel takes 16 bytes.
  img.raw.assign(16, 7);
  img.w = 2;
  img.h = 2;
  img.fmt = variz::ImageFormat::ABGR;

  SessionVideoUi ui;
  std::vector<VideoUiEvent> single_events, multi_events;
  auto renderer = std::make_shared<CountingRenderer>();
  VideoView single;
  single.displays = {0};
  single.events = [&](const VideoUiEvent& e) { single_events.push_back(e); };
  const int single_id = ui.add_view(std::move(single));
  VideoView multi;
  multi.displays = {0, 1};
  multi.events = [&](const VideoUiEvent& e) { multi_events.push_back(e); };
  multi.renderer = renderer;
  ui.add_view(std::move(multi));

  // The hand-over may swap the picture's buffer for another, so each call gets a fresh copy and
  // the original keeps its bytes.
  auto copy = img;
  ui.on_rgba(0, copy);
  copy = img;
  ui.on_rgba(0, copy);  // the slot is still valid: dropped, no second notice
  EXPECT_EQ(single_events, (std::vector<VideoUiEvent>{{VideoUiEvent::Kind::Rgba, 0, false}}));
  // The multi-display view draws every picture into its texture and is told once.
  EXPECT_EQ(renderer->calls, 2);
  EXPECT_EQ(multi_events, (std::vector<VideoUiEvent>{{VideoUiEvent::Kind::Texture, 0, false}}));

  int seen = 0;
  // The first byte 7 and the width 2 make 9, which shows that both the pixels and the size came
  // through. Consuming also empties the slot, so the next attempt fails.
  EXPECT_TRUE(ui.consume_rgba(0, [&](const variz::ImageRgb& i) { seen = i.raw[0] + static_cast<int>(i.w); }));
  EXPECT_EQ(seen, 9);
  EXPECT_FALSE(ui.consume_rgba(0, [](const variz::ImageRgb&) {}));

  // With two views none shows display 1 alone: no notice, and the slot stays free.
  copy = img;
  ui.on_rgba(1, copy);
  EXPECT_FALSE(ui.consume_rgba(1, [](const variz::ImageRgb&) {}));
  EXPECT_EQ(renderer->calls, 3);

  // Textures only: no slot is filled.
  ui.remove_view(single_id);
  ui.set_use_texture_render(true);
  copy = img;
  ui.on_rgba(0, copy);
  EXPECT_FALSE(ui.consume_rgba(0, [](const variz::ImageRgb&) {}));
  EXPECT_EQ(renderer->calls, 4);
}

// The decoder converts a part only when every reader of the display's slot
// shows that same part and no texture renderer draws the picture.
TEST(VideoUiHandOver, APartIsConvertedOnlyWhenEveryReaderShowsIt) {
  // The first shows the whole picture at half size, the second a 320x240 window of the picture at
  // 480x360. Each is valid alone but they cannot share one conversion.
  const variz::ShownPart a{320, 240, 160, 120, 0, 0, 160, 120}, b{320, 240, 480, 360, 0, 0, 320, 240};
  const auto view_of = [](std::vector<int> displays, bool renderer = false) {
    VideoView v;
    v.displays = std::move(displays);
    v.events = [](const VideoUiEvent&) {};
    if (renderer) v.renderer = std::make_shared<CountingRenderer>();
    return v;
  };
  SessionVideoUi ui;
  EXPECT_EQ(ui.shown_part(0), std::nullopt);  // nobody reads it
  const int one = ui.add_view(view_of({0}));
  // A view that has set no part counts as showing the whole picture, so there is nothing to narrow
  // the conversion to.
  EXPECT_EQ(ui.shown_part(0), std::nullopt);
  ui.set_view_shown(one, 0, a);
  EXPECT_EQ(ui.shown_part(0), a);
  EXPECT_EQ(ui.shown_part(1), std::nullopt);
  // The scaled picture is 160 wide and the part would end at 100 + 160 = 260, so it is refused,
  // and the part set before is gone as well.
  ui.set_view_shown(one, 0, variz::ShownPart{320, 240, 160, 120, 100, 0, 160, 120});  // outside: none
  EXPECT_EQ(ui.shown_part(0), std::nullopt);
  ui.set_view_shown(one, 0, a);
  const int two = ui.add_view(view_of({0}));
  EXPECT_EQ(ui.shown_part(0), std::nullopt);  // the second shows it whole
  ui.set_view_shown(two, 0, b);
  EXPECT_EQ(ui.shown_part(0), std::nullopt);  // two sizes
  ui.set_view_shown(two, 0, a);
  EXPECT_EQ(ui.shown_part(0), a);
  ui.set_view_displays(two, {1});
  EXPECT_EQ(ui.shown_part(0), a);  // it reads display 1 only now
  // This view's renderer draws whole pictures, so one such view on the display is enough to stop
  // the conversion by part.
  const int textures = ui.add_view(view_of({0, 1}, true));
  EXPECT_EQ(ui.shown_part(0), std::nullopt);
  ui.remove_view(textures);
  EXPECT_EQ(ui.shown_part(0), a);
  ui.set_use_texture_render(true);
  EXPECT_EQ(ui.shown_part(0), std::nullopt);
}

// A held picture keeps its bytes past the acknowledgement while the
// decoder goes on: the slot writes into buffers no hold keeps, reusing one
// a holder let go instead of a fresh one.
TEST(VideoUiHandOver, HeldPicturesStayAsTheyAre) {
  SessionVideoUi ui;
  VideoView v;
  v.displays = {0};
  v.events = [](const VideoUiEvent&) {};
  const int id = ui.add_view(std::move(v));
  variz::ImageRgb decoder;  // the decoder's own picture, written again each frame
  decoder.w = 2;
  decoder.h = 2;
  // Plays one full round: the decoder hands over, the view takes a hold, then acknowledges.
  // Without the acknowledgement the slot would stay filled and the next picture would be dropped.
  auto deliver = [&](uint8_t fill) {
    decoder.raw.assign(16, fill);
    ui.on_rgba(0, decoder);
    auto f = ui.rgba_frame(0);
    ui.next_rgba(id, 0);
    return f;
  };
  auto first = deliver(1);
  ASSERT_TRUE(first && first->hold);
  EXPECT_EQ(first->fmt, variz::ImageFormat::ARGB);
  auto second = deliver(2);
  ASSERT_TRUE(second);
  // The first picture is still held, so the second has to land in other memory and the first keeps
  // its bytes.
  EXPECT_NE(second->data, first->data);
  EXPECT_EQ(first->data[0], 1);
  // The address is noted before the hold ends; it is only compared later and not read through.
  const uint8_t* let_go = first->data;
  first.reset();  // the UI shows the second now
  auto third = deliver(3);
  ASSERT_TRUE(third);
  // The third hand-over gives the decoder the buffer that the first picture let go of, so no new
  // memory is needed for the next picture.
  EXPECT_EQ(decoder.raw.data(), let_go);  // the decoder's next buffer
  EXPECT_EQ(second->data[0], 2);
  EXPECT_EQ(third->data[0], 3);

  // A picture in no four-byte order never reaches the slot.
  decoder.raw.assign(16, 4);
  decoder.fmt = variz::ImageFormat::Raw;
  // Moves the view to display 1, whose slot has not been filled before, so a size of 0 proves that
  // this picture was turned away.
  ui.set_view_displays(id, {1});
  ui.on_rgba(1, decoder);
  EXPECT_EQ(ui.rgba_size(1), 0u);
}

}  // namespace
}  // namespace marivolte::client
