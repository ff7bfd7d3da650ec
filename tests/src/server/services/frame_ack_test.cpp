#include "server/services/frame_ack.hpp"

#include <gtest/gtest.h>

namespace marivolte::server::services {
namespace {

using namespace std::chrono_literals;

struct FrameAck : ::testing::Test {
  FrameAck() { maps.ensure_notifier(0); }
  // Sends "the frame" to ids at the clock's now and waits; returns how long.
  std::chrono::nanoseconds wait_for_frame(VideoFrameController& c, std::set<int32_t> ids,
                                          const std::function<void()>& after_send = {}) {
    c.reset();
    c.set_send(std::move(ids), clock.now());
    if (after_send) after_send();
    const auto began = clock.now();
    EXPECT_TRUE(c.wait_taken(clock, {}));
    EXPECT_FALSE(maps.display_conn_ids(0));
    return clock.now() - began;
  }
  ManualServiceClock clock;
  FrameAckMaps maps;
};

TEST_F(FrameAck, WaitEndsWhenEveryReceiverTookTheFrameOrAfterThreeSeconds) {
  VideoFrameController c(maps, 0);
  EXPECT_EQ(wait_for_frame(c, {}), 0ns);  // sent to nobody: no wait
  EXPECT_EQ(wait_for_frame(c, {5}), 3000ms);  // never fetched
  EXPECT_EQ(wait_for_frame(c, {5, 7}, [&] {
              maps.on_video_frame_fetched(0, 5, clock.now());
              maps.on_video_frame_fetched(0, 7, clock.now());
            }),
            0ns);
}

TEST_F(FrameAck, OnlyFreshNoticesFromReceiversCountOnceEach) {
  VideoFrameController c(maps, 0);
  const auto before = clock.now();
  clock.advance(10ms);
  EXPECT_EQ(wait_for_frame(c, {5, 7}, [&] {
              maps.on_video_frame_fetched(0, 9, clock.now());  // not a receiver
              maps.on_video_frame_fetched(0, 7, before);       // an earlier frame's
              maps.on_video_frame_fetched(0, 5, clock.now());
              maps.on_video_frame_fetched(0, 5, clock.now());
              maps.on_video_frame_fetched(1, 7, clock.now());  // no such notifier
            }),
            3000ms);
  // Leftovers of that wait do not answer for the next frame.
  maps.on_video_frame_fetched(0, 7, before);
  EXPECT_EQ(wait_for_frame(c, {7}), 3000ms);
}

TEST_F(FrameAck, ClosingConnectionReleasesEveryIndexItHolds) {
  maps.ensure_notifier(1);
  auto shared = maps.notifier(0);
  maps.ensure_notifier(0);
  EXPECT_EQ(maps.notifier(0), shared);  // display and camera of one index share it

  VideoFrameController c(maps, 0);
  EXPECT_EQ(wait_for_frame(c, {7}, [&] { maps.on_video_frame_fetched_by_conn(7, std::nullopt); }), 0ns);
  // Without a frame in flight a report reaches nobody.
  maps.on_video_frame_fetched_by_conn(7, std::nullopt);
  EXPECT_EQ(wait_for_frame(c, {7}), 3000ms);

  // A failing step check ends the wait with its error and clears the entry.
  c.set_send({7}, clock.now());
  auto st = c.wait_taken(clock, [] { return kmr_common::Status(kmr_common::make_error("SWITCH")); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "SWITCH");
  EXPECT_FALSE(maps.display_conn_ids(0));
}

}  // namespace
}  // namespace marivolte::server::services
