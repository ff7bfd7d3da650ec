#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/input.hpp"
#include "tests/fakes/platform/x_recorder.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/support/eventually.hpp"
#include "vorix/inject/vorix.hpp"
#include "tests/support/stop_process.hpp"

namespace platform {
namespace {

using namespace std::chrono_literals;
using fakes::XRecorder;
using vorix::InputKey;
using vorix::InputMouseButton;
using vorix::NamedKey;
using vorix::Vorix;

#ifdef SYS_poll
constexpr long kPollCall = SYS_poll;
#else
constexpr long kPollCall = SYS_ppoll;  // no poll(2) of its own: glibc's poll() is ppoll
#endif

std::vector<std::string> strs(const std::vector<XRecorder::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.str());
  return out;
}

// One Xvfb, a recorder holding the focus and Vorix over the XTest injector.
class X11Input : public ::testing::Test {
 protected:
  void SetUp() override {
    auto x = fakes::XvfbServer::start({});
    ASSERT_TRUE(x.ok()) << x.error();
    xvfb_ = std::move(x).value();
    ASSERT_TRUE(xvfb_->run_client({"setxkbmap", "us"}).ok());
    auto r = XRecorder::start(xvfb_->display());
    ASSERT_TRUE(r.ok()) << r.error();
    rec_ = std::move(r).value();
    auto inj = make_input_injector(xvfb_->display());
    ASSERT_TRUE(inj.ok()) << inj.error();
    vorix_ = std::make_unique<Vorix>(std::move(inj).value());
  }
  std::vector<std::string> events(size_t n) {
    EXPECT_TRUE(rec_->wait(n).ok());
    return strs(rec_->take());
  }

  std::unique_ptr<fakes::XvfbServer> xvfb_;
  std::unique_ptr<XRecorder> rec_;
  std::unique_ptr<Vorix> vorix_;
};

TEST_F(X11Input, PointerMovesAndButtons) {
  vorix_->mouse_move_to(100, 50);
  EXPECT_EQ(rec_->pointer(), (std::pair<int16_t, int16_t>{100, 50}));
  vorix_->mouse_move_to(-70000, 2000000000);  // pinned to the screen
  EXPECT_EQ(rec_->pointer(), (std::pair<int16_t, int16_t>{0, 1079}));
  vorix_->mouse_move_to(20, 500);
  vorix_->mouse_move_relative(-10, 0);
  EXPECT_EQ(rec_->pointer(), (std::pair<int16_t, int16_t>{960, 540}));
  EXPECT_EQ(vorix_->mouse_location(), (vorix::Point{960, 540}));

  ASSERT_TRUE(vorix_->mouse_down(InputMouseButton::kLeft).ok());
  ASSERT_TRUE(vorix_->mouse_up(InputMouseButton::kLeft).ok());
  ASSERT_TRUE(vorix_->mouse_down(InputMouseButton::kBack).ok());
  ASSERT_TRUE(vorix_->mouse_up(InputMouseButton::kBack).ok());
  vorix_->mouse_scroll_x(-1, false);
  EXPECT_EQ(events(6), (std::vector<std::string>{"button 1 down", "button 1 up", "button 8 down", "button 8 up",
                                                 "button 6 down", "button 6 up"}));
}

TEST_F(X11Input, LayoutCharactersFollowTheKeymap) {
  EXPECT_EQ(vorix_->keycode_for_char(U'z'), 0x06);
  EXPECT_EQ(vorix_->keycode_for_char(U'a'), 0x00);
  ASSERT_TRUE(xvfb_->run_client({"setxkbmap", "de"}).ok());
  EXPECT_EQ(vorix_->keycode_for_char(U'z'), 0x10);
  EXPECT_EQ(vorix_->keycode_for_char(U'y'), 0x06);
  ASSERT_TRUE(xvfb_->run_client({"setxkbmap", "us"}).ok());
  EXPECT_EQ(vorix_->keycode_for_char(U'z'), 0x06);
}

TEST_F(X11Input, FlagsPressMissingModifiersAroundTheKey) {
  vorix_->flags = vorix::kFlagControl;
  ASSERT_TRUE(vorix_->key_down(InputKey::layout(U'a').value()).ok());
  EXPECT_TRUE(vorix_->key_state(InputKey::layout(U'a').value()));
  EXPECT_FALSE(vorix_->key_state(InputKey::named(NamedKey::kControl)));
  vorix_->key_up(InputKey::layout(U'a').value());
  EXPECT_EQ(events(6), (std::vector<std::string>{"key 37 down 0x0 ", "key 38 down 0x4 a", "key 37 up",
                                                 "key 37 down 0x0 ", "key 38 up", "key 37 up"}));
}

TEST_F(X11Input, TypedTextOnAnyLayout) {
  vorix_->key_sequence("h\xC3\xA9llo\xE2\x82\xAC A");
  // h, é, l, l, o, €, space: press and release; then Shift around A.
  ASSERT_TRUE(rec_->wait(18).ok());
  EXPECT_EQ(rec_->typed(rec_->take()), "h\xC3\xA9llo\xE2\x82\xAC A");
  // The peer holds Shift: letters go through a spare key and stay as sent.
  ASSERT_TRUE(vorix_->key_down(InputKey::named(NamedKey::kShift)).ok());
  vorix_->key_sequence("b");
  vorix_->key_up(InputKey::named(NamedKey::kShift));
  ASSERT_TRUE(rec_->wait(4).ok());
  EXPECT_EQ(rec_->typed(rec_->take()), "b");
}

TEST_F(X11Input, CrashReleaseLetsTheSideModifiersGo) {
  auto crash = make_crash_key_release(xvfb_->display());
  ASSERT_TRUE(crash.ok()) << crash.error();
  for (NamedKey k : {NamedKey::kRightShift, NamedKey::kControl, NamedKey::kRWin, NamedKey::kRightAlt}) {
    ASSERT_TRUE(vorix_->key_down(InputKey::named(k)).ok());
  }
  ASSERT_TRUE(vorix_->key_down(InputKey::layout(U'q').value()).ok());
  ASSERT_TRUE(rec_->wait(5).ok());
  rec_->take();
  crash.value()->release();
  ASSERT_TRUE(rec_->wait(4).ok());
  EXPECT_EQ(strs(rec_->take()), (std::vector<std::string>{"key 62 up", "key 37 up", "key 108 up", "key 134 up"}));
  for (NamedKey k : {NamedKey::kRightShift, NamedKey::kControl, NamedKey::kRWin, NamedKey::kRightAlt}) {
    EXPECT_FALSE(vorix_->key_state(InputKey::named(k)));
  }
  EXPECT_TRUE(vorix_->key_state(InputKey::layout(U'q').value()));  // only the modifiers
}

// A crashing process dies right after the release: its connections close
// with the requests maybe still unread, and an X server that sees the hang-up
// first drops them. The release returns only once the server has carried
// it out: here the server is stopped while the release runs and the
// connection is closed the moment it returns.
TEST_F(X11Input, CrashReleaseIsCarriedOutBeforeItReturns) {
  auto crash = make_crash_key_release(xvfb_->display());
  ASSERT_TRUE(crash.ok()) << crash.error();
  ASSERT_TRUE(vorix_->key_down(InputKey::named(NamedKey::kShift)).ok());
  ASSERT_TRUE(rec_->wait(1).ok());
  rec_->take();
  ASSERT_TRUE(marivolte::testing::stop_process(xvfb_->pid()));
  std::atomic<pid_t> tid{0};
  std::atomic<bool> returned{false};
  std::thread dying([&] {
    tid = ::gettid();
    crash.value()->release();
    crash.value().reset();  // the process's end closes the connection
    returned = true;
  });
  // The release is seen asleep in poll(), waiting for the stopped server's
  // reply: one that did not wait returns without ever polling.
  bool polled = false;
  ASSERT_TRUE(marivolte::testing::eventually([&] {
    if (tid != 0) {
      std::ifstream sc("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
      long nr = -1;
      sc >> nr;
      polled = nr == SYS_ppoll || nr == kPollCall;
    }
    return polled || returned;
  }));
  EXPECT_TRUE(polled) << "returned before the server read it";
  ASSERT_EQ(::kill(xvfb_->pid(), SIGCONT), 0);
  dying.join();
  EXPECT_FALSE(vorix_->key_state(InputKey::named(NamedKey::kShift))) << "Shift is still down";
}

}  // namespace
}  // namespace platform
