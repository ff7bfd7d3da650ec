#include "server/video_qos/video_qos.hpp"

#include <gtest/gtest.h>

namespace marivolte::server::video_qos {
namespace {

const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);

TEST(VideoQoS, ImageQualityRatioFollowsTheLatestChoice) {
  VideoQoS q;
  q.on_connection_open(1, t0, "");
  q.user_image_quality(1, 4, 1000);
  EXPECT_FLOAT_EQ(q.ratio(), 1.5f);
  q.user_image_quality(1, 2, 1000);
  EXPECT_FLOAT_EQ(q.ratio(), 0.5f);
  q.on_connection_open(2, t0, "");
  q.user_image_quality(1, 4, 2000);
  q.user_image_quality(2, 2, 2000);  // same millisecond, made later
  EXPECT_FLOAT_EQ(q.ratio(), 0.5f);
  q.user_image_quality(1, 3, 3000);
  EXPECT_FLOAT_EQ(q.ratio(), 0.67f);
  // Custom: ratio packed in bits 8..19 as percent / 2.
  q.user_image_quality(2, (75 << 8) | 1, 4000);
  EXPECT_FLOAT_EQ(q.ratio(), 1.5f);
  q.user_image_quality(2, (4000 << 8), 5000);
  EXPECT_FLOAT_EQ(q.ratio(), 40.0f);
  // No record: nothing changes.
  q.user_image_quality(9, 2, 6000);
  EXPECT_FLOAT_EQ(q.ratio(), 40.0f);
}

TEST(VideoQoS, FpsRecordingAndReopen) {
  VideoQoS q;
  q.user_custom_fps(1, 30);  // no record yet
  q.on_connection_open(1, t0, "N");
  EXPECT_FALSE(q.abr());
  q.user_custom_fps(1, 0);
  q.user_custom_fps(1, 121);
  EXPECT_FALSE(q.record(1)->custom_fps);
  q.user_custom_fps(1, 120);
  EXPECT_EQ(q.record(1)->custom_fps, 120u);
  q.user_record(1, true);
  q.user_image_quality(1, 4, 10);
  q.on_connection_open(1, t0 + std::chrono::seconds(5), "No");
  EXPECT_TRUE(q.abr());
  const auto* r = q.record(1);
  EXPECT_FALSE(r->custom_fps);
  EXPECT_FALSE(r->recording);
  EXPECT_EQ(r->user.cls, QualityClass::kNone);
  EXPECT_EQ(r->user.time_ms, 10u);
  EXPECT_EQ(r->last_reset, t0 + std::chrono::seconds(5));
  EXPECT_EQ(q.latest_user_choice().first, QualityClass::kBalanced);
}

TEST(VideoQoS, DelaySamplesAreBounded) {
  VideoQoS q(t0);
  q.on_connection_open(1, t0, "");
  for (uint32_t i = 0; i < 100; ++i) q.update_network_delay(1, i, t0);
  EXPECT_EQ(q.record(1)->delays.size(), VideoQoS::kMaxDelaySamples);
  EXPECT_EQ(q.record(1)->window.size(), VideoQoS::kWindowSamples);
  EXPECT_EQ(q.record(1)->delays.back(), 99u);
}

}  // namespace
}  // namespace marivolte::server::video_qos

namespace marivolte::server::video_qos {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// A controller with one viewer that opened at t0; `later` is past its first second.
struct OneViewer {
  explicit OneViewer(std::string_view abr = "") { q.on_connection_open(1, t0, abr); }
  const ViewerRecord& r() const { return *q.record(1); }
  VideoQoS q{t0};
  SteadyTime later = t0 + seconds(2);
};

TEST(VideoQoSRate, QuietLinkStartsAt16ThenDoublesToTheTarget) {
  OneViewer v;
  v.q.update_network_delay(1, 5, v.later);
  EXPECT_EQ(v.r().base_delay, 10u);  // a sample counts as at least 10 ms
  EXPECT_EQ(v.r().fps, 16u);
  v.q.update_network_delay(1, 5, v.later);
  EXPECT_EQ(v.r().fps, 30u);
  EXPECT_EQ(v.r().fast_start, kFastStartOver);
  EXPECT_EQ(v.q.fps(), 30u);
}

TEST(VideoQoSRate, LongSampleHalvesAndRemembersTheRateToComeBackTo) {
  OneViewer v("N");
  v.q.update_network_delay(1, 20, v.later);
  v.q.update_network_delay(1, 20, v.later);
  ASSERT_EQ(v.r().fps, 30u);
  ASSERT_EQ(v.r().base_delay, 20u);
  v.q.update_network_delay(1, 1020, v.later);  // average 500, excess 1000
  EXPECT_EQ(v.r().fps, 15u);
  EXPECT_EQ(v.r().restore_fps, 30u);
  EXPECT_EQ(v.q.fps(), 15u);
}

TEST(VideoQoSRate, UnansweredProbeHalvesThenFallsTo5) {
  struct Case {
    std::optional<uint32_t> custom_fps;
    std::vector<std::pair<uint64_t, uint32_t>> timeouts;  // elapsed ms → viewer fps
  };
  const Case cases[] = {
      {{}, {{2000, 30}, {2500, 15}, {7000, 5}}},  // 2000 is not "above 2 s" yet
      {{}, {{3500, 7}}},                          // quartered
      {3, {{7000, 3}}},                           // raised to 5, then held to the target 3
  };
  for (const auto& c : cases) {
    OneViewer v;
    if (c.custom_fps) v.q.user_custom_fps(1, *c.custom_fps);
    v.q.update_network_delay(1, 5, v.later);
    v.q.update_network_delay(1, 5, v.later);
    for (const auto& [elapsed, fps] : c.timeouts) {
      v.q.on_timeout(1, elapsed, v.later);
      EXPECT_EQ(v.r().fps, fps) << elapsed;
    }
  }
  OneViewer v;
  v.q.update_network_delay(1, 5, v.later);
  v.q.update_network_delay(1, 5, v.later);
  v.q.on_timeout(1, 2500, v.later);
  EXPECT_EQ(v.r().timeout_fps, 30u);
  EXPECT_EQ(v.r().restore_fps, 30u);
  // Good answers again: a tenth more, then the saved rate at the second one.
  v.q.update_network_delay(1, 5, v.later);
  EXPECT_EQ(v.r().fps, 16u);
  EXPECT_FALSE(v.r().timeout_fps);
  EXPECT_EQ(v.r().timeouts, 0u);
  v.q.update_network_delay(1, 5, v.later);
  EXPECT_EQ(v.r().fps, 30u);
  EXPECT_FALSE(v.r().restore_fps);
  EXPECT_TRUE(v.r().released);
}

TEST(VideoQoSRate, SharedRateIsTheSlowestViewerAndAtMost15InTheFirstSecond) {
  VideoQoS q(t0);
  q.on_connection_open(1, t0, "");
  q.on_connection_open(2, t0, "");
  for (int i = 0; i < 4; ++i) q.update_network_delay(1, 5, t0 + milliseconds(500));
  EXPECT_EQ(q.record(1)->fps, 30u);
  EXPECT_EQ(q.fps(), 15u);  // both opened less than a second ago
  q.user_custom_fps(2, 12);
  q.update_network_delay(2, 5, t0 + seconds(2));
  EXPECT_EQ(q.record(2)->fps, 12u);
  EXPECT_EQ(q.fps(), 12u);
  q.on_connection_close(2, t0 + seconds(3));
  EXPECT_EQ(q.fps(), 30u);
  q.user_image_quality(1, 4, 10);
  q.set_bitrate(900);
  q.new_display("monitor0");
  q.on_connection_close(1, t0 + seconds(4));
  EXPECT_EQ(q.fps(), 30u);
  EXPECT_FLOAT_EQ(q.ratio(), 0.67f);
  EXPECT_EQ(q.bitrate(), 0u);
  EXPECT_EQ(q.display("monitor0"), nullptr);
}

TEST(VideoQoSRate, FramePeriodAndRatioGuard) {
  VideoQoS q(t0);
  EXPECT_EQ(q.spf(), std::chrono::nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::duration<float>(1.0f / 30))));
  q.on_connection_open(1, t0, "");
  q.user_image_quality(1, 4, 10);
  EXPECT_FLOAT_EQ(q.checked_ratio(), 1.5f);
}

TEST(VideoQoSQuality, CustomNumbersGiveTheirRatio) {
  const std::pair<int32_t, float> cases[] = {{50 << 8, 1.0f}, {3000 << 8, 40.0f}, {5 << 8, 0.2f}};
  for (const auto& [n, ratio] : cases) {
    OneViewer v;
    v.q.user_image_quality(1, n, 10);
    EXPECT_FLOAT_EQ(v.q.ratio(), ratio) << (n >> 8);
  }
}

TEST(VideoQoSQuality, WithoutAbrTheRatioStaysAtTheBase) {
  OneViewer v("N");
  v.q.new_display("monitor0");
  v.q.set_support_changing_quality("monitor0", true);
  v.q.user_image_quality(1, 4, 10);
  for (int i = 0; i < 5; ++i) v.q.update_network_delay(1, 5, v.later + seconds(4 * i));
  v.q.update_display_data("monitor0", 30, v.later + seconds(30));
  EXPECT_FLOAT_EQ(v.q.ratio(), 1.5f);
}

TEST(VideoQoSQuality, RatioRisesAfterCalmSecondsAndFallsForABadViewer) {
  OneViewer v;
  v.q.new_display("monitor0");
  v.q.set_support_changing_quality("monitor0", true);
  v.q.user_image_quality(1, 4, 10);  // Best: base 1.5
  v.q.set_bitrate(2000);
  v.q.update_network_delay(1, 5, v.later);
  v.q.update_network_delay(1, 5, v.later);
  v.q.update_display_data("monitor0", 30, t0 + seconds(3));  // dynamic, calm: ×1.15, capped at base 1.5
  EXPECT_FLOAT_EQ(v.q.ratio(), 1.5f);
  EXPECT_EQ(v.q.display("monitor0")->send_counter, 0u);
  // Two bad samples: excess ≥ 150, average in 200..299 → ×0.9 at the next adjustment.
  v.q.update_network_delay(1, 260, t0 + seconds(4));
  v.q.update_network_delay(1, 260, t0 + seconds(4));
  ASSERT_EQ(v.r().bad, 2u);
  v.q.update_display_data("monitor0", 1, t0 + seconds(6));
  EXPECT_FLOAT_EQ(v.q.ratio(), 1.35f);
  EXPECT_TRUE(v.r().ratio_lowered);
  // An encoder that cannot change quality pins the ratio to the base.
  v.q.set_support_changing_quality("monitor0", false);
  v.q.update_display_data("monitor0", 1, t0 + seconds(6));
  EXPECT_FLOAT_EQ(v.q.ratio(), 1.5f);
}

}  // namespace
}  // namespace marivolte::server::video_qos
