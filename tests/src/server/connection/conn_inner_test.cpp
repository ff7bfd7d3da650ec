/*
 * Checks the way out of a connection: which of two queues a message enters, how old an audio frame
 * may be, and how a cursor position is scaled for the peer. Video frames and display switches
 * share one queue and so keep their order; the other messages sent here go to the main queue.
 */
#include "server/connection/conn_inner.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace marivolte::server::connection {
namespace {

using namespace std::chrono_literals;

// An empty switch_display is enough, since the queue depends on which field is set and not on its
// contents.
kmr::Message misc_switch_display() {
  kmr::Misc m;
  m.set_switch_display({});
  kmr::Message msg;
  msg.set_misc(std::move(m));
  return msg;
}

TEST(ConnInner, VideoAndDisplaySwitchGoToTheVideoQueueInOrder) {
  boost::asio::io_context io;
  kmr_common::config::ManualClock clock;
  auto main = make_message_channel(io.get_executor());
  auto video = make_message_channel(io.get_executor());
  ConnInner inner(7, main, video, clock);
  kmr::Message frame;
  frame.set_video_frame({});
  inner.send(frame);
  inner.send(kmr::Message{});  // no union: main queue
  inner.send(misc_switch_display());
  kmr::Message chat;
  kmr::Misc m;
  m.set_chat_message({});
  chat.set_misc(std::move(m));
  inner.send(chat);

  std::vector<kmr::Message::UnionCase> got_video, got_main;
  auto drain = [&](MessageChannel& ch, auto& out) {
    while (ch.ready()) {
      ch.try_receive([&](boost::system::error_code, QueuedMessage q) { out.push_back(q.second->union_case()); });
    }
  };
  drain(*video, got_video);
  drain(*main, got_main);
  using C = kmr::Message::UnionCase;
  // The switch and the chat both read as kMisc, so it is the one kMisc in each queue that shows
  // they were parted.
  EXPECT_EQ(got_video, (std::vector<C>{C::kVideoFrame, C::kMisc}));
  EXPECT_EQ(got_main, (std::vector<C>{C::kNone, C::kMisc}));

  // Closed by the task: later sends are dropped, never block.
  main->close();
  video->close();
  inner.send(frame);
  inner.send(chat);
  // Null queues are accepted, and a message sent to them is dropped.
  ConnInner no_queues(8, nullptr, nullptr, clock);
  no_queues.send(chat);
}

TEST(SendPath, AudioAgeLimit) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_TRUE(audio_frame_fresh(t0, t0 + 1000ms));
  // The age is cut to whole milliseconds: 1000 ms and 999 us count as 1000, which is still within
  // the limit.
  EXPECT_TRUE(audio_frame_fresh(t0, t0 + 1000ms + 999us));
  EXPECT_FALSE(audio_frame_fresh(t0, t0 + 1001ms));
}

TEST(SendPath, CursorScalingTable) {
  struct Case {
    int32_t x, y;
    std::optional<DisplayArea> d;
    int32_t want_x, want_y;
  };
  const DisplayArea d2{100, 0, 1000, 800, 2.0};
  const DisplayArea d1{100, 0, 1000, 800, 1.0};
  // Scaling is done from the display's origin: x = 100 + (400 - 100) * 2 = 700 and y = 10 * 2 =
  // 20.
  const Case cases[] = {
      {400, 10, d2, 700, 20},
      {700, 10, d2, 700, 10},  // 2 x 600 >= 1000: unchanged
      {50, 10, d2, 50, 10},    // left of the display
      {400, 10, d1, 400, 10},  // scale 1
      {400, 10, std::nullopt, 400, 10},
      {100, 0, d2, 100, 0},
  };
  for (const auto& c : cases) {
    kmr::CursorPosition p;
    p.x = c.x;
    p.y = c.y;
    auto out = scale_cursor_position(p, c.d);
    EXPECT_EQ(out.x, c.want_x) << c.x;
    EXPECT_EQ(out.y, c.want_y) << c.x;
  }
}

}  // namespace
}  // namespace marivolte::server::connection
