#include "server/services/service_tmpl.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "viewer.hpp"

namespace marivolte::server::services {
namespace {

using namespace std::chrono_literals;
using testing::text_message;
using testing::texts;
using testing::Viewer;
using Strings = std::vector<std::string>;

struct Framework : ::testing::Test {
  boost::asio::io_context io;
  ManualServiceClock clock;
};

TEST_F(Framework, SubscribersWaitForTheirSnapshotAndKeepTheirFirstHandle) {
  auto svc = ConnService::create("monitor0", true, clock);
  Viewer a(io, 1), a_again(io, 1), b(io, 2);
  svc.on_subscribe(a.conn);
  EXPECT_TRUE(svc.is_subed(1));
  EXPECT_TRUE(svc.ok());
  svc.send(text_message("live only"));
  EXPECT_TRUE(a.main_msgs().empty());

  // The snapshot reaches the newcomer only, and fails: it is live all the same.
  svc.on_subscribe(b.conn);
  svc.on_unsubscribe(2);
  svc.on_unsubscribe(99);
  auto st = svc.snapshot([](SnapshotScope<ConnInner>& s) -> Status {
    EXPECT_FALSE(s.has_subscribes());
    s.send(text_message("snapshot"));
    return kmr_common::make_error("snapshot failed");
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(texts(a.main_msgs()), Strings{"snapshot"});
  EXPECT_TRUE(svc.snapshot([](auto&) -> Status { ADD_FAILURE() << "nobody waits"; return {}; }));

  // A live id subscribing again keeps its existing queue.
  svc.on_subscribe(a_again.conn);
  svc.send(text_message("frame"));
  EXPECT_EQ(texts(a.main_msgs()), Strings{"frame"});
  EXPECT_TRUE(a_again.main_msgs().empty());
  EXPECT_FALSE(svc.is_subed(2));
  svc.on_unsubscribe(1);
  EXPECT_FALSE(svc.ok());
}

TEST_F(Framework, VideoFramesGoToLiveSubscribersAndNameThem) {
  auto svc = ConnService::create("monitor0", false, clock);
  Viewer a(io, 3), b(io, 5);
  svc.on_subscribe(a.conn);
  svc.on_subscribe(b.conn);
  kmr::Message frame;
  frame.set_video_frame({});
  EXPECT_EQ(svc.send_video_frame(frame), (std::set<int32_t>{3, 5}));
  EXPECT_EQ(a.video_msgs().size(), 1u);
  EXPECT_EQ(b.video_msgs().size(), 1u);
  EXPECT_FALSE(svc.set_option("refresh", "1"));
  EXPECT_EQ(svc.set_option("refresh", "0"), "1");
  EXPECT_EQ(svc.get_option("refresh"), "0");
  EXPECT_FALSE(svc.get_option("other"));
}

TEST_F(Framework, EventLoopBacksOffWhilePassesFailQuickly) {
  auto svc = ConnService::create("display", false, clock);
  Viewer v(io, 1);
  svc.on_subscribe(v.conn);
  int calls = 0;
  std::promise<void> stopped;
  ASSERT_TRUE(svc.run([&](ConnService& self) -> Status {
    ++calls;
    if (calls == 8) clock.advance(1500ms);  // fails late into its pass
    if (calls == 9) {
      self.join();  // a service stopping itself only ends its loop
      stopped.set_value();
      return {};
    }
    return kmr_common::make_error("SWITCH");
  }));
  EXPECT_FALSE(svc.run([](ConnService&) -> Status { return {}; }));  // one thread per service
  stopped.get_future().wait();
  svc.join();
  std::vector<std::chrono::nanoseconds> want;
  for (auto b : {60ms, 120ms, 240ms, 480ms, 960ms, 1000ms, 1000ms, 30ms}) {
    want.push_back(b);
    want.push_back(30ms);
  }
  want.push_back(30ms);  // the pause after the last, successful pass
  EXPECT_EQ(clock.sleeps(), want);
  EXPECT_EQ(calls, 9);
  EXPECT_FALSE(svc.ok());
}

TEST_F(Framework, PeriodicLoopPacesAndStartsItsStateAnewAfterSubscribersLeft) {
  auto svc = ConnService::create("audio", false, clock);
  Viewer v(io, 1);
  svc.on_subscribe(v.conn);
  int sleeps = 0;
  clock.on_sleep([&](auto) {
    if (++sleeps == 3) svc.on_subscribe(v.conn);
  });
  std::vector<int> states;
  std::promise<void> stopped;
  ASSERT_TRUE(svc.repeat<int>(33ms, [&](ConnService& self, int& state) -> Status {
    clock.advance(10ms);
    states.push_back(++state);
    if (states.size() == 1) return kmr_common::make_error("capture failed");
    if (states.size() == 2) self.on_unsubscribe(1);
    if (states.size() == 3) {
      self.join();
      stopped.set_value();
    }
    return {};
  }));
  stopped.get_future().wait();
  svc.join();
  EXPECT_EQ(states, (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1000ms, 23ms, 33ms, 23ms}));
}

// Real waits when idle, but sleeps that return at once and are counted: a
// loop that polled while nobody is subscribed would count sleeps.
class CountingClock final : public ServiceClock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds) override { ++sleeps; }
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds timeout,
                const std::function<bool()>& ready) override {
    return real_service_clock().wait_for(cv, lk, timeout, ready);
  }
  void idle(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds pause,
            const std::function<bool()>& ready) override {
    real_service_clock().idle(cv, lk, pause, ready);
  }
  std::atomic<int> sleeps = 0;
};

// With nobody subscribed both loops wait for a subscriber instead of polling;
// a subscriber and the stop wake them at once.
TEST_F(Framework, IdleLoopsWaitForASubscriberWithoutPolling) {
  for (const bool periodic : {true, false}) {
    SCOPED_TRACE(periodic ? "periodic loop" : "event loop");
    CountingClock counting;
    auto svc = ConnService::create("audio", false, counting);
    Viewer v(io, 1);
    std::promise<int> first_call;
    std::atomic<int> calls = 0;
    const auto called = [&] {
      if (calls++ == 0) first_call.set_value(counting.sleeps);
    };
    Status started = periodic ? svc.repeat<int>(1h, [&](ConnService&, int&) -> Status {
      called();
      return {};
    })
                              : svc.run([&](ConnService& self) -> Status {
                                  called();
                                  self.on_unsubscribe(1);
                                  return {};
                                });
    ASSERT_TRUE(started);
    std::this_thread::yield();
    svc.on_subscribe(v.conn);
    auto f = first_call.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), 0) << "the loop polled before anyone subscribed";
    svc.on_unsubscribe(1);
    svc.join();  // an idle loop, or one past its sleep, ends at once
  }
}

// A viewer that subscribes and leaves between two ticks (a peer that pressed a
// key and dropped at once) still gets the reset: the held keys are let go.
TEST_F(Framework, AViewerThatCameAndWentBetweenTicksStillResets) {
  auto svc = ConnService::create("mouse_cursor", false, clock);
  Viewer v(io, 1);
  std::promise<void> reset;
  // Before the loop is given, so the first tick sees nobody.
  svc.on_subscribe(v.conn);
  svc.on_unsubscribe(1);
  int passes = 0;
  ASSERT_TRUE(svc.repeat<int>(
      33ms,
      [&](ConnService&, int&) -> Status {
        ++passes;
        return {};
      },
      0, [&] { reset.set_value(); }));
  // Only a guard against a hang: the manual clock never sleeps.
  const bool was_reset = reset.get_future().wait_for(30s) == std::future_status::ready;
  svc.join();
  EXPECT_TRUE(was_reset);
  EXPECT_EQ(passes, 0);
}

int thread_count() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// An idle server holds no thread per service: each starts with its first
// subscriber, and a service stopped before that never starts one.
TEST_F(Framework, TheThreadStartsWithTheFirstSubscriber) {
  for (const bool periodic : {true, false}) {
    SCOPED_TRACE(periodic ? "periodic loop" : "event loop");
    auto svc = ConnService::create("window_focus", false, clock);
    Viewer v(io, 1);
    std::promise<void> called;
    std::atomic<int> calls = 0;
    const auto pass = [&](ConnService& self) -> Status {
      if (calls++ == 0) called.set_value();
      self.on_unsubscribe(1);
      return {};
    };
    // At most: a thread joined earlier may still be leaving the count.
    const int before = thread_count();
    ASSERT_TRUE(periodic ? svc.repeat<int>(33ms, [&](ConnService& self, int&) { return pass(self); })
                         : svc.run(pass));
    EXPECT_LE(thread_count(), before);
    EXPECT_FALSE(svc.run(pass));  // still one loop per service
    svc.on_subscribe(v.conn);
    ASSERT_EQ(called.get_future().wait_for(60s), std::future_status::ready);
    svc.join();
  }
  auto stopped = ConnService::create("mouse_pos", false, clock);
  ASSERT_TRUE(stopped.run([](ConnService&) -> Status { return {}; }));
  stopped.join();
  Viewer late(io, 2);
  const int before = thread_count();
  stopped.on_subscribe(late.conn);
  EXPECT_LE(thread_count(), before);
}

TEST_F(Framework, ReleasingTheLastOwnerStopsAndJoinsTheThread) {
  std::atomic<bool> pass_ended = false;
  std::promise<void> pass_began;
  {
    auto svc = ConnService::create("monitor1", true, clock);
    Viewer v(io, 1);
    svc.on_subscribe(v.conn);
    ASSERT_TRUE(svc.run([&](ConnService& self) -> Status {
      pass_began.set_value();
      while (self.ok()) self.clock().sleep_for(1ms);
      pass_ended = true;
      return {};
    }));
    pass_began.get_future().wait();
  }
  EXPECT_TRUE(pass_ended);
}

TEST_F(Framework, CursorShapeGoesOncePerConnectionThenItsId) {
  auto svc = CursorService::create("mouse_cursor", false, clock);
  Viewer a(io, 1), b(io, 2);
  svc.on_subscribe(a.conn);
  kmr::Message shape;
  kmr::CursorData cd;
  cd.id = 42;
  shape.set_cursor_data(cd);
  svc.send(shape);
  svc.send(shape);
  svc.on_subscribe(b.conn);
  svc.send(shape);
  const auto got_a = a.main_msgs();
  const auto got_b = b.main_msgs();
  ASSERT_EQ(got_a.size(), 3u);
  EXPECT_TRUE(got_a[0].second->has_cursor_data());
  EXPECT_EQ(got_a[1].second->cursor_id(), 42u);
  EXPECT_EQ(got_a[2].second->cursor_id(), 42u);
  ASSERT_EQ(got_b.size(), 1u);
  EXPECT_TRUE(got_b[0].second->has_cursor_data());
  svc.send(text_message("other"));
  EXPECT_EQ(texts(a.main_msgs()), Strings{"other"});
}

}  // namespace
}  // namespace marivolte::server::services
