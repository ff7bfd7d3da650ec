#include "server/input_service/input_service.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "kmr_common/log/log.hpp"
#include "protocol/input.hpp"
#include "tests/fakes/platform/recording_injector.hpp"

namespace marivolte::server::input_service {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::string>;
using K = kmr::ControlKey;
using protocol::mouse_mask;
using protocol::MouseKind;

class FakeWhiteboard final : public Whiteboard {
 public:
  void handle_input(const std::string& key, const Cursor& c) override {
    std::lock_guard lk(mu);
    lines.push_back(key + " " + std::to_string(static_cast<int>(c.x)) + "," + std::to_string(static_cast<int>(c.y)) +
                    " btns " + std::to_string(c.btns) + " " + c.text);
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

kmr::MouseEvent mouse(int32_t mask, int32_t x, int32_t y, std::vector<K> mods = {}) {
  kmr::MouseEvent e;
  e.mask = mask;
  e.x = x;
  e.y = y;
  e.modifiers = std::move(mods);
  return e;
}

kmr::KeyEvent key_chr(uint32_t c, bool down, kmr::KeyboardMode mode, std::vector<K> mods = {}) {
  kmr::KeyEvent e;
  e.set_chr(c);
  e.down = down;
  e.mode = mode;
  e.modifiers = std::move(mods);
  return e;
}

kmr::KeyEvent key_control(K k, bool down, std::vector<K> mods = {}) {
  kmr::KeyEvent e;
  e.set_control_key(k);
  e.down = down;
  e.modifiers = std::move(mods);
  return e;
}

class InputServiceTest : public ::testing::Test {
 protected:
  InputServiceTest() {
    auto inj = std::make_unique<fakes::RecordingInjector>();
    inj_ = inj->state();
    InputServiceDeps deps;
    deps.injector = std::move(inj);
    deps.make_poster = [this]() -> std::unique_ptr<vorix::Injector> {
      auto p = std::make_unique<fakes::RecordingInjector>();
      poster_ = p->state();
      return p;
    };
    deps.lock_screen = [this] {
      ++locks_;
      return kmr_common::ok_status();
    };
    deps.whiteboard = &whiteboard_;
    deps.clock = &clock_;
    svc_ = std::make_unique<InputService>(std::move(deps));
  }
  Events injected() {
    svc_->drain();
    return inj_->take();
  }
  Events posted() {
    svc_->drain();
    return poster_ ? poster_->take() : Events{};
  }

  kmr_common::config::ManualClock clock_;
  std::atomic<int> locks_{0};
  FakeWhiteboard whiteboard_;
  std::shared_ptr<fakes::RecordingInjector::State> inj_;
  std::shared_ptr<fakes::RecordingInjector::State> poster_;
  std::unique_ptr<InputService> svc_;
};

TEST_F(InputServiceTest, MouseEventsFromThePeer) {
  struct Case {
    kmr::MouseEvent event;
    Events injected;
  };
  const Case cases[] = {
      {mouse(mouse_mask(MouseKind::kDown, 1 | 2), 0, 0), {}},  // two buttons at once press nothing
      {mouse(mouse_mask(MouseKind::kDown, 16), 0, 0), {"button 9 down"}},
      {mouse(mouse_mask(MouseKind::kWheel), 7, 2, {K::Shift}), {"button 6 down", "button 6 up", "button 6 down", "button 6 up"}},
      {mouse(mouse_mask(MouseKind::kTrackpad), 3, -1),
       {"button 6 down", "button 6 up", "button 6 down", "button 6 up", "button 6 down", "button 6 up",
        "button 5 down", "button 5 up"}},
      {mouse(mouse_mask(MouseKind::kWheel), 0, 0), {}},
      {mouse(6, 5, 5), {}},
      {mouse(mouse_mask(MouseKind::kMove), 100, 50), {"move 100,50"}},
      {mouse(mouse_mask(MouseKind::kMoveRelative), -50000, 0), {"move 960,540"}},
  };
  for (const Case& c : cases) {
    svc_->handle_mouse(c.event, 7, "peer", 0xFF00FF00, true, false);
    EXPECT_EQ(injected(), c.injected) << c.event.mask << " " << c.event.x << "," << c.event.y;
  }
  // A press carries the peer's modifiers as keys held around it.
  svc_->handle_mouse(mouse(mouse_mask(MouseKind::kDown, 1), 0, 0, {K::Control}), 7, "", 0, true, false);
  EXPECT_EQ(injected(), (Events{"key 37 down", "button 1 down", "key 37 up"}));
  const LatestInputCursor l = svc_->latest_input_cursor();
  EXPECT_EQ(l.conn, 7);
  EXPECT_EQ(l.x, 960);
  EXPECT_GT(l.time_ms, 0);
}

TEST_F(InputServiceTest, WhiteboardMirror) {
  svc_->handle_mouse(mouse(mouse_mask(MouseKind::kMove), 300, 200), 1, "me", 0, true, true);
  svc_->handle_mouse(mouse(mouse_mask(MouseKind::kUp, 1), 0, 0), 2, "other", 0, true, true);
  svc_->handle_mouse(mouse(mouse_mask(MouseKind::kUp, 1), 0, 9), 2, "other", 0, false, true);
  svc_->handle_mouse(mouse(mouse_mask(MouseKind::kUp, 2), 4, 4), 2, "other", 0, true, true);
  // While a connection moves relatively it is not mirrored.
  svc_->handle_mouse(mouse(mouse_mask(MouseKind::kMoveRelative), 1, 1), 3, "rel", 0, true, true);
  svc_->handle_mouse(mouse(mouse_mask(MouseKind::kUp, 1), 8, 8), 3, "rel", 0, true, true);
  svc_->drain();
  std::lock_guard lk(whiteboard_.mu);
  EXPECT_EQ(whiteboard_.lines, (Events{"1-cursor 300,200 btns 0 me", "2-cursor 300,200 btns 1 other",
                                       "2-cursor 0,9 btns 1 other"}));
}

TEST_F(InputServiceTest, LegacyKeys) {
  // Meta + 'A': no key types a capital, so the text is typed.
  svc_->handle_key(key_chr('A', true, kmr::KeyboardMode::Legacy, {K::Meta}));
  EXPECT_EQ(injected(), Events{"type A"});
  // Control + 'a': the layout's key with Control held around it.
  svc_->handle_key(key_chr('a', true, kmr::KeyboardMode::Legacy, {K::Control}));
  svc_->handle_key(key_chr('a', false, kmr::KeyboardMode::Legacy, {K::Control}));
  EXPECT_EQ(injected(), (Events{"key 37 down", "key 38 down", "key 37 up", "key 37 down", "key 38 up", "key 37 up"}));
  // A local Shift the peer no longer holds is released first, with its twin.
  inj_->keys_down.insert(50);
  svc_->handle_key(key_control(K::Return, true));
  EXPECT_EQ(injected(), (Events{"key 50 up", "key 62 up", "key 36 down"}));
  // The event's own key is not fixed up.
  svc_->handle_key(key_control(K::Shift, true));
  EXPECT_EQ(injected(), Events{"key 50 down"});
  svc_->handle_key(key_control(K::CtrlAltDel, true, {K::Shift}));
  svc_->handle_key(key_control(K::VolumeUp, true, {K::Shift}));
  EXPECT_TRUE(injected().empty());
  svc_->handle_key(key_control(K::LockScreen, true, {K::Shift}));
  EXPECT_TRUE(injected().empty());
  svc_.reset();  // joins the lock queue
  EXPECT_EQ(locks_, 1);
}

TEST_F(InputServiceTest, MapAndTranslateGoThroughTheRawPoster) {
  kmr_common::log::ScopedCapture logs;
  svc_->handle_key(key_chr(0, false, kmr::KeyboardMode::Map));
  svc_->handle_key(key_chr(0, false, kmr::KeyboardMode::Map));
  clock_.advance(5s);
  svc_->handle_key(key_chr(0, false, kmr::KeyboardMode::Map));
  svc_->drain();
  EXPECT_EQ(logs.count("Failed to inject macOS key-up: virtual input is not initialized"), 2u);

  svc_->reset_raw_key_poster();
  svc_->handle_key(key_chr(0, true, kmr::KeyboardMode::Map));
  svc_->handle_key(key_chr(0, false, kmr::KeyboardMode::Map));
  kmr::KeyEvent control = key_control(K::Return, true);
  control.mode = kmr::KeyboardMode::Map;  // map mode posts only chr content
  svc_->handle_key(control);
  EXPECT_EQ(posted(), (Events{"key 38 down", "key 38 up"}));
  kmr::KeyEvent seq;
  seq.set_seq("h\xC3\xA9");
  seq.down = true;
  seq.mode = kmr::KeyboardMode::Translate;
  svc_->handle_key(seq);
  kmr::KeyEvent uni;
  uni.set_unicode('x');
  uni.mode = kmr::KeyboardMode::Translate;
  svc_->handle_key(uni);
  EXPECT_EQ(injected(), (Events{"type h", "type \xC3\xA9"}));
  // Caps Lock follows the peer: tapped when the lock differs.
  svc_->handle_key(key_chr(4, true, kmr::KeyboardMode::Map, {K::CapsLock}));
  EXPECT_EQ(posted(), (Events{"key 66 down", "key 66 up", "key 43 down"}));
}

TEST_F(InputServiceTest, KeyPacing) {
  const auto start = std::chrono::steady_clock::now();
  svc_->handle_key(key_control(K::Return, true));
  svc_->handle_key(key_control(K::Return, false));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 24ms);
}

TEST_F(InputServiceTest, HeldKeysTimeOut) {
  svc_->handle_key(key_control(K::Shift, true));  // held since t0
  clock_.advance(1min + 1s);
  svc_->handle_key(key_control(K::Escape, true));  // held since t0 + 1:01
  injected();
  clock_.advance(5min + 4s);  // Shift 6:05, Escape 5:04
  svc_->fix_key_down_timeout(false);
  EXPECT_EQ(injected(), Events{"key 50 up"});
  clock_.advance(55s);  // Escape 5:59
  svc_->fix_key_down_timeout(false);
  EXPECT_TRUE(injected().empty());
  clock_.advance(1s);
  svc_->fix_key_down_timeout(false);
  EXPECT_EQ(injected(), Events{"key 9 up"});
  // A surrogate character is released as U+0000, which no key types.
  svc_->record_held_key(HeldKey::injector(kCharHeldBase + 0xD800), true);
  svc_->fix_key_down_timeout(true);
  EXPECT_TRUE(injected().empty());
}

// A peer that leaves mid-drag: the reset lets go of the buttons it still
// holds, and only those.
TEST_F(InputServiceTest, TheForcedResetReleasesThePeersButtons) {
  svc_->handle_mouse(mouse(mouse_mask(MouseKind::kDown, 1), 0, 0), 1, "", 0, true, false);
  svc_->handle_mouse(mouse(mouse_mask(MouseKind::kDown, 4), 0, 0), 1, "", 0, true, false);
  svc_->handle_mouse(mouse(mouse_mask(MouseKind::kUp, 4), 0, 0), 1, "", 0, true, false);
  svc_->handle_mouse(mouse(mouse_mask(MouseKind::kMove), 30, 40), 1, "", 0, true, false);
  EXPECT_EQ(injected(), (Events{"button 1 down", "button 2 down", "button 2 up", "move 30,40"}));
  svc_->fix_key_down_timeout(false);  // the watchdog leaves buttons alone
  EXPECT_TRUE(injected().empty());
  svc_->fix_key_down_timeout(true);
  EXPECT_EQ(injected(), Events{"button 1 up"});
  svc_->fix_key_down_timeout(true);
  EXPECT_TRUE(injected().empty());
}

TEST_F(InputServiceTest, ExitReleaseIsTheLastInjection) {
  svc_->reset_raw_key_poster();
  svc_->handle_key(key_control(K::Control, true));
  svc_->handle_key(key_chr(0x38, true, kmr::KeyboardMode::Map));
  EXPECT_EQ(injected(), Events{"key 37 down"});
  EXPECT_EQ(posted(), Events{"key 50 down"});
  kmr_common::log::ScopedCapture logs;
  svc_->fix_key_down_timeout_at_exit();
  // Returned after its releases ran.
  EXPECT_EQ(inj_->take(), Events{"key 37 up"});
  EXPECT_EQ(poster_->take(), Events{"key 50 up"});
  svc_->handle_key(key_control(K::Return, true));
  svc_->handle_mouse(mouse(mouse_mask(MouseKind::kMove), 1, 1), 1, "", 0, true, false);
  svc_->fix_key_down_timeout_at_exit();
  EXPECT_TRUE(injected().empty());
  EXPECT_EQ(logs.count("fix_key_down_timeout_at_exit"), 1u);
}

}  // namespace
}  // namespace marivolte::server::input_service
