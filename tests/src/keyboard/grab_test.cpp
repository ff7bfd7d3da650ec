#include "keyboard/grab.hpp"

#include <gtest/gtest.h>

#include "kmr_common/log/log.hpp"
#include "platform/input.hpp"
#include "protocol/version.hpp"
#include "tests/fakes/key_sessions.hpp"
#include "tests/fakes/platform/x_recorder.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/src/keyboard/key_text.hpp"
#include "vorix/inject/vorix.hpp"

namespace marivolte::keyboard {
namespace {

using P = PhysicalKey;
using Texts = std::vector<std::string>;
using fakes::FakeSessions;
using test_keys::texts;

class GrabTest : public ::testing::Test {
 protected:
  GrabTest() {
    for (uint8_t n : {1, 2}) {
      auto s = std::make_shared<fakes::FakeKeySession>("Mac OS");
      s->version = protocol::version_number("1.4.5");
      sessions_.sessions[FakeSessions::id(n)] = s;
    }
    grab_.hook_input_enabled = true;
  }
  std::shared_ptr<fakes::FakeKeySession> session(uint8_t n) { return sessions_.sessions[FakeSessions::id(n)]; }
  // Whether the local applications get the event.
  bool hooked(P key, EventKind kind) { return grab_.on_hooked_event(key_event_of(key, kind)).has_value(); }

  std::unique_ptr<fakes::XvfbServer> xvfb_;  // outlives the hook below
  FakeSessions sessions_;
  fakes::FakeKeyState state_;
  Keyboard kb_{sessions_, state_};
  shortcuts::Shortcuts shortcuts_{kb_, [] { return std::string(); }};
  Grab grab_{kb_, shortcuts_};
};

TEST_F(GrabTest, OwnerTakesKeysAndReleasesThemOnWait) {
  EXPECT_TRUE(hooked(P::kKeyA, EventKind::kPress));  // no grab: the local applications have it
  EXPECT_TRUE(session(1)->take().empty());
  grab_.grab_for_session(FakeSessions::id(1), true);
  EXPECT_TRUE(grab_.grab_active);
  EXPECT_FALSE(hooked(P::kAlt, EventKind::kPress));
  EXPECT_FALSE(hooked(P::kKeyA, EventKind::kPress));
  EXPECT_TRUE(hooked(P::kCapsLock, EventKind::kPress));  // locks are the system's
  EXPECT_EQ(texts(session(1)->take()), (Texts{"ctl Alt down legacy", "chr 97 down [Alt] legacy"}));
  grab_.grab_for_session(FakeSessions::id(1), false);
  EXPECT_FALSE(grab_.grab_active);
  Texts released = texts(session(1)->take());
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (Texts{"chr 97 up legacy", "ctl Alt down legacy", "ctl Alt up legacy",
                             "ctl Alt up legacy"}));
  EXPECT_TRUE(kb_.keys_down().empty());
}

TEST_F(GrabTest, OnlyTheOwnerGivesTheGrabBack) {
  grab_.grab_for_session(FakeSessions::id(1), true);
  hooked(P::kKeyB, EventKind::kPress);
  session(1)->take();
  grab_.grab_for_session(FakeSessions::id(2), true);  // takes over, releases nothing
  EXPECT_TRUE(session(1)->take().empty());
  grab_.grab_for_session(FakeSessions::id(1), false);  // not the owner: ignored
  EXPECT_TRUE(grab_.grab_active);
  grab_.grab_for_session(FakeSessions::id(2), false);
  EXPECT_EQ(texts(session(2)->take()), Texts{"chr 98 up legacy"});  // through the session current now
  EXPECT_TRUE(session(1)->take().empty());

  grab_.hook_input_enabled = false;  // "Input source 2": requests change nothing
  grab_.grab_for_session(FakeSessions::id(1), true);
  EXPECT_FALSE(grab_.grab_active);
}

TEST_F(GrabTest, RelativeMouseExitShortcut) {
  grab_.relative_mouse_active = true;
  grab_.grab_for_session(FakeSessions::id(1), true);
  hooked(P::kMetaLeft, EventKind::kPress);
  session(1)->take();
  EXPECT_FALSE(hooked(P::kKeyG, EventKind::kPress));
  EXPECT_FALSE(hooked(P::kKeyG, EventKind::kPress));  // before the release: nothing more
  EXPECT_FALSE(hooked(P::kKeyG, EventKind::kRelease));
  EXPECT_TRUE(session(1)->take().empty());
  const auto pushed = sessions_.take_pushed();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].name, "exit_relative_mouse_mode");

  session(1)->version = protocol::version_number("1.4.4");
  EXPECT_FALSE(hooked(P::kKeyG, EventKind::kPress));
  EXPECT_EQ(texts(session(1)->take()), Texts{"chr 103 down [Meta] legacy"});
  EXPECT_TRUE(sessions_.take_pushed().empty());
}

TEST_F(GrabTest, LeftOptionFollowsTheHook) {
  LocalKeyEvent option = key_event_of(P::kAlt, EventKind::kPress);
  ASSERT_EQ(option.platform_code, kMacLeftOption);
  grab_.on_hooked_event(option);
  EXPECT_TRUE(kb_.left_option_down);
  option.kind = EventKind::kRelease;
  grab_.on_hooked_event(option);
  EXPECT_FALSE(kb_.left_option_down);
  EXPECT_EQ(grab_id_text(FakeSessions::id(0x1f)), "0x1f");
  EXPECT_EQ(read_input_source(""), "Input source 2");
}

// The X11 hook on a private X screen with a US layout, grabbed for session 1,
// and another client's typist.
class X11GrabTest : public GrabTest {
 protected:
  void SetUp() override {
    auto x = fakes::XvfbServer::start({});
    ASSERT_TRUE(x.ok()) << x.error();
    xvfb_ = std::move(x).value();
    ASSERT_TRUE(xvfb_->run_client({"setxkbmap", "us"}).ok());
    auto r = fakes::XRecorder::start(xvfb_->display());
    ASSERT_TRUE(r.ok()) << r.error();
    rec_ = std::move(r).value();
    auto inj = platform::make_input_injector(xvfb_->display());
    ASSERT_TRUE(inj.ok()) << inj.error();
    typist_ = std::make_unique<vorix::Vorix>(std::move(inj).value());
    grab_.ensure_hook_thread([this](platform::KeyboardHook::Callback cb) {
      auto h = platform::make_keyboard_hook(
          [this, cb](const platform::HookKey& k) {
            cb(k);
            std::lock_guard lk(mu_);
            ++seen_;
            cv_.notify_all();
          },
          xvfb_->display());
      if (h.ok()) hook_ = h.value().get();
      return h;
    });
    ASSERT_NE(hook_, nullptr);
    grab_.grab_for_session(FakeSessions::id(1), true);
    ASSERT_TRUE(hook_->sync().ok());
  }
  // Waits (bounded) until the hook has seen n keys in all.
  bool seen(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return seen_ >= n; });
  }

  std::unique_ptr<fakes::XRecorder> rec_;
  std::unique_ptr<vorix::Vorix> typist_;
  platform::KeyboardHook* hook_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t seen_ = 0;
};

// Keys typed by another client reach the session while grabbed.
TEST_F(X11GrabTest, X11HookTakesTheKeyboardFromOtherClients) {
  ASSERT_TRUE(typist_->key_down(vorix::InputKey::layout(U'a').value()).ok());
  ASSERT_TRUE(seen(1));
  EXPECT_EQ(texts(session(1)->take()), Texts{"chr 97 down legacy"});
  // The owner's Wait releases what is down, and the keyboard is the applications' again.
  grab_.grab_for_session(FakeSessions::id(1), false);
  ASSERT_TRUE(hook_->sync().ok());
  EXPECT_EQ(texts(session(1)->take()), Texts{"chr 97 up legacy"});
  typist_->key_up(vorix::InputKey::layout(U'a').value());
  ASSERT_TRUE(typist_->key_down(vorix::InputKey::layout(U'b').value()).ok());
  ASSERT_TRUE(rec_->wait(2).ok());
  const auto got = rec_->take();
  EXPECT_EQ(got.front().str(), "key 38 up");  // the only event of 'a' the recorder ever saw
  EXPECT_EQ(got.back().str(), "key 56 down 0x0 b");
  typist_->key_up(vorix::InputKey::layout(U'b').value());
}

// In legacy mode a hooked key sends what it types: Shift+L is "L", while
// Control+L stays the key of "l" rather than a control character.
TEST_F(X11GrabTest, HookedKeysSendTheCharacterTheyTypeUnderShift) {
  using vorix::InputKey;
  using vorix::NamedKey;
  ASSERT_TRUE(typist_->key_down(InputKey::named(NamedKey::kShift)).ok());
  ASSERT_TRUE(typist_->key_down(InputKey::layout(U'l').value()).ok());
  typist_->key_up(InputKey::layout(U'l').value());
  typist_->key_up(InputKey::named(NamedKey::kShift));
  ASSERT_TRUE(typist_->key_down(InputKey::named(NamedKey::kControl)).ok());
  ASSERT_TRUE(typist_->key_down(InputKey::layout(U'l').value()).ok());
  typist_->key_up(InputKey::layout(U'l').value());
  typist_->key_up(InputKey::named(NamedKey::kControl));
  ASSERT_TRUE(seen(8));
  EXPECT_EQ(texts(session(1)->take()),
            (Texts{"ctl Shift down legacy", "chr 76 down [Shift] legacy", "chr 76 up [Shift] legacy",
                   "ctl Shift up legacy", "ctl Control down legacy", "chr 108 down [Control] legacy",
                   "chr 108 up [Control] legacy", "ctl Control up legacy"}));
}

}  // namespace
}  // namespace marivolte::keyboard
