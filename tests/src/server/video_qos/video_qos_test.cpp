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
  VideoQoS q;
  q.on_connection_open(1, t0, "");
  for (uint32_t i = 0; i < 100; ++i) q.user_network_delay(1, i);
  EXPECT_EQ(q.record(1)->delays.size(), VideoQoS::kMaxDelaySamples);
  EXPECT_EQ(q.record(1)->delays.back(), 99u);
}

}  // namespace
}  // namespace marivolte::server::video_qos
