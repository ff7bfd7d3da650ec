// Moving and holding the pointer on a private Xvfb, seen by another X client
// that moves the mouse through XTest as a device would.
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/cursor.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"

namespace {

class Mouse {
 public:
  explicit Mouse(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~Mouse() { xcb_disconnect(c_); }
  // A relative motion, as a mouse reports it.
  void move_by(int16_t dx, int16_t dy) {
    xcb_test_fake_input(c_, XCB_MOTION_NOTIFY, 1, XCB_CURRENT_TIME, XCB_NONE, dx, dy, 0);
    sync();
  }
  std::pair<int, int> where() {
    auto* r = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr);
    std::pair<int, int> at{r ? r->root_x : -1, r ? r->root_y : -1};
    std::free(r);
    return at;
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
};

TEST(PointerControl, WarpThenHoldThenLetGo) {
  auto xvfb = fakes::XvfbServer::start({.screen = "800x600x24"});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  const std::string display = (*xvfb)->display();
  Mouse mouse(display);
  ASSERT_TRUE(platform::set_cursor_position(100, 100, display));
  EXPECT_EQ(mouse.where(), (std::pair{100, 100}));

  ASSERT_TRUE(platform::clip_cursor(0, 0, 800, 600, true, display));
  mouse.move_by(50, 30);
  EXPECT_EQ(mouse.where(), (std::pair{100, 100}));
  mouse.move_by(-40, -20);
  EXPECT_EQ(mouse.where(), (std::pair{100, 100}));

  ASSERT_TRUE(platform::clip_cursor(0, 0, 0, 0, false, display));
  mouse.move_by(50, 30);
  EXPECT_EQ(mouse.where(), (std::pair{150, 130}));
  // Holding again holds where the pointer is now.
  ASSERT_TRUE(platform::clip_cursor(0, 0, 0, 0, true, display));
  mouse.move_by(5, 5);
  EXPECT_EQ(mouse.where(), (std::pair{150, 130}));
  ASSERT_TRUE(platform::clip_cursor(0, 0, 0, 0, false, display));
}

// A log-out and log-in: the X server goes and another comes on the same name.
TEST(PointerControl, ADisplayRestartedUnderItsNameIsMovedAgain) {
  auto xvfb = fakes::XvfbServer::start({.screen = "800x600x24"});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  const std::string display = (*xvfb)->display();
  ASSERT_TRUE(platform::set_cursor_position(100, 100, display));
  auto again = (*xvfb)->restart();
  ASSERT_TRUE(again.ok()) << again.error();
  Mouse mouse(display);
  EXPECT_TRUE(platform::set_cursor_position(200, 150, display));
  EXPECT_EQ(mouse.where(), (std::pair{200, 150}));
}

TEST(PointerControl, NoDisplayIsAFalseAnswer) {
  EXPECT_FALSE(platform::set_cursor_position(1, 1, ":9999"));
  EXPECT_FALSE(platform::clip_cursor(0, 0, 1, 1, true, ":9999"));
}

}  // namespace

namespace {

// Deltas of the reader thread, waited for with a bound.
struct Deltas {
  std::mutex mu;
  std::condition_variable cv;
  int dx = 0, dy = 0;
  bool reach(int x, int y) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return dx == x && dy == y; });
  }
};

TEST(RawPointerMotion, ReportsDeltasWhileThePointerIsHeldAndHidden) {
  auto xvfb = fakes::XvfbServer::start({.screen = "800x600x24"});
  ASSERT_TRUE(xvfb.ok()) << xvfb.error();
  const std::string display = (*xvfb)->display();
  Mouse mouse(display);
  ASSERT_TRUE(platform::set_cursor_position(300, 200, display));
  Deltas d;
  ASSERT_TRUE(platform::enable_raw_pointer_motion(
      [&](int32_t x, int32_t y) {
        std::lock_guard l(d.mu);
        d.dx += x;
        d.dy += y;
        d.cv.notify_all();
      },
      display));
  EXPECT_FALSE(platform::enable_raw_pointer_motion([](int32_t, int32_t) {}, display));  // one holder
  mouse.move_by(5, -3);
  EXPECT_TRUE(d.reach(5, -3)) << d.dx << "," << d.dy;
  EXPECT_EQ(mouse.where(), (std::pair{300, 200}));
  platform::disable_raw_pointer_motion();
  mouse.move_by(5, 5);
  EXPECT_EQ(mouse.where(), (std::pair{305, 205}));
  // Freed again: a new holder may start.
  ASSERT_TRUE(platform::enable_raw_pointer_motion([](int32_t, int32_t) {}, display));
  platform::disable_raw_pointer_motion();
}

TEST(RawPointerMotion, WithoutAnXServerTheEnableAnswersFalse) {
  EXPECT_FALSE(platform::enable_raw_pointer_motion([](int32_t, int32_t) {}, ":9999"));
  EXPECT_FALSE(platform::enable_raw_pointer_motion([](int32_t, int32_t) {}, ":9999"));
}

}  // namespace
