#include "server/services/static_refresh.hpp"

#include <gtest/gtest.h>

#include "fake_encoder.hpp"
#include "viewer.hpp"

namespace marivolte::server::services {
namespace {

using namespace std::chrono_literals;
using testing::FakeEncoder;
using testing::Viewer;
using variz::CodecFormat;

constexpr auto kSpf = std::chrono::nanoseconds(33'333'333);

// One still display: a captured frame went to a viewer, then the loop keeps
// finding nothing new, every 10 ms.
struct StillScreen : ::testing::Test {
  boost::asio::io_context io;
  ManualServiceClock clock;
  FrameAckMaps maps;
  VideoFrameController frames{maps, 0};
  ConnService svc = ConnService::create("monitor0", true, clock);
  Viewer viewer{io, 1};
  FakeEncoder enc;
  std::vector<uint8_t> yuv = std::vector<uint8_t>(16, 7);

  StillScreen() {
    maps.ensure_notifier(0);
    svc.on_subscribe(viewer.conn);
    (void)svc.snapshot([](auto&) -> kmr_common::Status { return {}; });
  }

  // Encode times of the refresh frames, relative to the captured frame.
  std::vector<std::chrono::nanoseconds> run(StaticRefreshState& st, float quality, int iterations,
                                            OneFrame captured = OneFrame{{1}, false}) {
    st.on_captured();
    const SteadyTime t0 = clock.now();
    st.after_captured(captured, t0);
    RefreshPass pass{svc, enc, nullptr, frames, clock};
    std::vector<std::chrono::nanoseconds> at;
    for (int i = 0; i < iterations; ++i) {
      clock.advance(10ms);
      const int before = enc.encodes;
      EXPECT_TRUE(st.step(pass, yuv, kSpf, clock.now(), 0, quality));
      if (enc.encodes != before) at.push_back(clock.now() - t0);
    }
    return at;
  }
  StaticRefreshState state(CodecFormat codec, HwKind kind = HwKind::Other, bool camera = false) {
    return StaticRefreshState(clock.now(), 0, 64, 48, camera, codec, kind);
  }
};

TEST_F(StillScreen, RefreshFramesAreBoundedAndPaced) {
  struct Case {
    CodecFormat codec;
    HwKind kind;
    float quality;
    size_t frames;
    std::chrono::nanoseconds gap;  // at least between two refreshes
  };
  const Case cases[] = {
      {CodecFormat::VP9, HwKind::Other, 0.67f, 20, 100ms},
      {CodecFormat::VP9, HwKind::Other, 0.4f, 40, 100ms},
      {CodecFormat::VP8, HwKind::Other, 1.6f, 30, 100ms},
      {CodecFormat::H265, HwKind::VideoToolbox, 1.0f, 50, kSpf},
      {CodecFormat::H264, HwKind::Amf, 1.6f, 110, kSpf},
      {CodecFormat::AV1, HwKind::Other, 0.67f, 0, 0ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.codec));
    auto st = state(c.codec, c.kind);
    const auto at = run(st, c.quality, 2000);
    ASSERT_EQ(at.size(), c.frames);
    EXPECT_EQ(viewer.video_msgs().size(), c.frames);
    if (at.empty()) continue;
    EXPECT_GE(at[0], 100ms);  // the first waits the long interval
    for (size_t i = 1; i < at.size(); ++i) EXPECT_GE(at[i] - at[i - 1], c.gap) << i;
  }
  auto camera = state(CodecFormat::VP9, HwKind::Other, true);
  EXPECT_TRUE(run(camera, 0.67f, 500).empty());
}

TEST_F(StillScreen, FailuresStopHardwareCodecsAndFruitlessAttemptsStopAll) {
  const std::pair<CodecFormat, int> cases[] = {{CodecFormat::H264, 3}, {CodecFormat::VP8, 100}};
  for (const auto& [codec, attempts] : cases) {
    enc = FakeEncoder{};
    enc.then = kmr_common::make_error("encoder busy");
    auto st = state(codec);
    EXPECT_EQ(run(st, 0.67f, 3000).size(), static_cast<size_t>(attempts));
  }
  enc = FakeEncoder{};
  enc.then = kmr::VideoFrame{};  // no picture
  auto st = state(CodecFormat::VP9);
  EXPECT_EQ(run(st, 0.67f, 3000).size(), 100u);
  EXPECT_TRUE(viewer.video_msgs().empty());
}

TEST_F(StillScreen, BudgetKeepsItsLargestValueAndArmingFollowsTheCapturedFrame) {
  auto vp8 = state(CodecFormat::VP8);
  run(vp8, 1.6f, 1);
  run(vp8, 0.4f, 0);  // a captured frame resets the budget
  EXPECT_EQ(vp8.budget(), 0u);
  auto vp9 = state(CodecFormat::VP9);
  run(vp9, 1.6f, 1);
  EXPECT_EQ(vp9.budget(), 20u);
  RefreshPass pass{svc, enc, nullptr, frames, clock};
  EXPECT_TRUE(vp9.step(pass, yuv, kSpf, clock.now(), 0, 0.4f));
  EXPECT_EQ(vp9.budget(), 40u);
  vp8.on_captured();
  EXPECT_TRUE(vp8.step(pass, yuv, kSpf, clock.now(), 0, 1.6f));
  EXPECT_TRUE(vp8.step(pass, yuv, kSpf, clock.now(), 0, 0.4f));
  EXPECT_EQ(vp8.budget(), 30u);

  // Sent to nobody: only a VP8/VP9 encoder that swallowed the frame arms.
  const OneFrame swallowed{{}, true};
  auto vp9_swallowed = state(CodecFormat::VP9);
  EXPECT_EQ(run(vp9_swallowed, 0.67f, 3000, swallowed).size(), 20u);
  auto h264_swallowed = state(CodecFormat::H264);
  EXPECT_TRUE(run(h264_swallowed, 0.67f, 3000, swallowed).empty());
  auto vp9_lost = state(CodecFormat::VP9);
  EXPECT_TRUE(run(vp9_lost, 0.67f, 3000, OneFrame{{}, false}).empty());
}

TEST_F(StillScreen, NewcomerBesideLiveViewersStartsThePassOver) {
  auto st = state(CodecFormat::VP9);
  st.on_captured();
  st.after_captured(OneFrame{{1}, false}, clock.now());
  Viewer late(io, 2);
  svc.on_subscribe(late.conn);
  clock.advance(200ms);
  RefreshPass pass{svc, enc, nullptr, frames, clock};
  auto r = st.step(pass, yuv, kSpf, clock.now(), 0, 0.67f);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "SWITCH");
  EXPECT_EQ(enc.encodes, 0);
}

TEST(HwKind, ExactEncoderNames) {
  const std::pair<const char*, HwKind> cases[] = {
      {"h264_nvenc", HwKind::Nvenc}, {"hevc_qsv", HwKind::Qsv},  {"hevc_amf", HwKind::Amf},
      {"h264_vaapi", HwKind::Vaapi}, {"hevc_vaapi", HwKind::Other}, {"hevc_videotoolbox", HwKind::VideoToolbox},
      {"h264_videotoolbox", HwKind::Other}, {"h264_mediacodec", HwKind::MediaCodec}, {"H264_NVENC", HwKind::Other},
  };
  for (const auto& [name, kind] : cases) {
    EXPECT_EQ(hw_kind_of(variz::HwRamEncoderConfig{name, std::nullopt, 1, 1, 1.0f, std::nullopt}), kind) << name;
  }
  EXPECT_EQ(hw_kind_of(variz::VpxEncoderConfig{}), HwKind::Other);
}

}  // namespace
}  // namespace marivolte::server::services
