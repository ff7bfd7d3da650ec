// A real `veltrano --server` on a private X screen: the keys and the pointer a
// logged-in peer sends arrive at the X client holding the focus, in each
// keyboard mode, and a peer that leaves with Shift or a button held leaves
// nothing down.
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "keyboard/keyboard.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/fake_logind.hpp"
#include "tests/fakes/platform/x_recorder.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"

namespace marivolte::e2e {
namespace {

using fakes::XRecorder;

constexpr uint8_t kShiftL = 50;

kmr::Message key(bool down, kmr::KeyboardMode mode, std::vector<kmr::ControlKey> mods = {}) {
  kmr::KeyEvent k;
  k.down = down;
  k.mode = mode;
  k.modifiers = std::move(mods);
  kmr::Message m;
  m.set_key_event(std::move(k));
  return m;
}

kmr::Message chr(uint32_t c, bool down, kmr::KeyboardMode mode, std::vector<kmr::ControlKey> mods = {}) {
  auto m = key(down, mode, std::move(mods));
  m.mut_key_event().set_chr(c);
  return m;
}

kmr::Message mouse(int32_t mask, int32_t x, int32_t y) {
  kmr::MouseEvent e;
  e.mask = mask;
  e.x = x;
  e.y = y;
  kmr::Message m;
  m.set_mouse_event(std::move(e));
  return m;
}

class InputE2E : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto x = fakes::XvfbServer::start({.screen = "640x360x24", .randr = true});
    ASSERT_TRUE(x.ok()) << x.error();
    xvfb_ = std::move(x).value();
    ASSERT_TRUE(xvfb_->run_client({"setxkbmap", "us"}).ok());
    display_ = xvfb_->display();
    auto r = XRecorder::start(display_);
    ASSERT_TRUE(r.ok()) << r.error();
    rec_ = std::move(r).value();
    // The server's system bus is a logind stand-in, which sees the screen
    // locks; made in the private /tmp that the base set up.
    logind_ = std::make_unique<marivolte::testing::FakeLogind>();
    ASSERT_TRUE(logind_->ready());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind_->address().c_str(), 1);
    server_ = start_server();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    set_password("e2e-Keys-7");
    ASSERT_TRUE(peer_.connect_direct(port_).ok()) << logs();
    auto login = peer_.login(device_id(), "e2e-Keys-7");
    ASSERT_TRUE(login.ok()) << login.error() << logs();
    ASSERT_TRUE(login->has_peer_info()) << logs();
    peer_platform_ = login->peer_info().platform;
  }
  void send(const kmr::Message& m) { ASSERT_TRUE(peer_.send(m).ok()) << logs(); }
  std::vector<XRecorder::Event> events(size_t n) {
    auto s = rec_->wait(n, std::chrono::seconds(20));
    EXPECT_TRUE(s.ok()) << s.error() << logs();
    return rec_->take();
  }
  static std::vector<std::string> strs(const std::vector<XRecorder::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.str());
    return out;
  }

  std::string peer_platform_;  // as the server announced it
  std::unique_ptr<marivolte::testing::FakeLogind> logind_;
  std::unique_ptr<fakes::XvfbServer> xvfb_;
  std::unique_ptr<XRecorder> rec_;
  TestPeer peer_;
  pid_t server_ = -1;

  // Holds Shift from the peer and returns once the recorder saw it pressed.
  void hold_shift() {
    auto shift = key(true, kmr::KeyboardMode::Legacy);
    shift.mut_key_event().set_control_key(kmr::ControlKey::Shift);
    send(shift);
    auto down = events(1);
    ASSERT_EQ(down.size(), 1u);
    EXPECT_EQ(down[0].detail, kShiftL);
    EXPECT_EQ(down[0].kind, XRecorder::Event::Kind::kKeyDown);
  }
  void expect_shift_released() {
    auto up = events(1);
    ASSERT_FALSE(up.empty()) << logs();
    EXPECT_TRUE(std::any_of(up.begin(), up.end(), [](const auto& e) {
      return e.kind == XRecorder::Event::Kind::kKeyUp && e.detail == kShiftL;
    })) << ::testing::PrintToString(strs(up));
  }
};

TEST_F(InputE2E, KeysArriveInEveryKeyboardMode) {
  if (IsSkipped()) return;
  // Legacy: 'a' with Control; X has no event flags, so Control_L is pressed
  // around each event that lacks it.
  send(chr('a', true, kmr::KeyboardMode::Legacy, {kmr::ControlKey::Control}));
  send(chr('a', false, kmr::KeyboardMode::Legacy, {kmr::ControlKey::Control}));
  EXPECT_EQ(strs(events(6)), (std::vector<std::string>{"key 37 down 0x0 ", "key 38 down 0x4 a", "key 37 up",
                                                       "key 37 down 0x0 ", "key 38 up", "key 37 up"}));

  // Map: the macOS virtual key 0x00 is the key of 'a' on a US board.
  send(chr(0x00, true, kmr::KeyboardMode::Map));
  send(chr(0x00, false, kmr::KeyboardMode::Map));
  EXPECT_EQ(strs(events(2)), (std::vector<std::string>{"key 38 down 0x0 a", "key 38 up"}));

  // Translate: text goes by character, also outside the keymap.
  auto seq = key(true, kmr::KeyboardMode::Translate);
  seq.mut_key_event().set_seq("h\xc3\xa9llo\xe2\x82\xac");
  send(seq);
  auto typed = events(12);
  EXPECT_EQ(rec_->typed(typed), "h\xc3\xa9llo\xe2\x82\xac") << ::testing::PrintToString(strs(typed));
}

// Our controlling side's key translation, as a session window runs it,
// towards the server: the peer platform is the one the server announced.
class KeyTarget final : public keyboard::Sessions, public keyboard::KeySession, public keyboard::LocalKeyState {
 public:
  explicit KeyTarget(std::string platform, std::string mode) : platform_(std::move(platform)), mode_(std::move(mode)) {}
  std::string peer_platform() const override { return platform_; }
  std::string keyboard_mode() const override { return mode_; }
  bool get_toggle_option(std::string_view) const override { return false; }
  int32_t conn_type() const override { return 0; }
  bool keyboard_permission() const override { return true; }
  bool view_only() const override { return false; }
  int64_t peer_version_number() const override { return 0; }
  void send_key_event(kmr::KeyEvent e) override { sent.push_back(std::move(e)); }
  std::optional<keyboard::SessionId> current_id() const override { return keyboard::SessionId{}; }
  void set_current_id(const keyboard::SessionId&) override {}
  std::shared_ptr<keyboard::KeySession> find(const keyboard::SessionId&) const override {
    return std::shared_ptr<keyboard::KeySession>(std::shared_ptr<void>(), const_cast<KeyTarget*>(this));
  }
  void push_event(const keyboard::SessionId&, std::string_view, std::string_view) override {}
  bool key_down(const vorix::InputKey&) override { return false; }  // the modifiers go by the events

  std::vector<kmr::KeyEvent> sent;

 private:
  std::string platform_, mode_;
};

// "aA", one Backspace, one Left and F5 through our Keyboard in each mode: the
// server's screen sees exactly those keys (US keymap).
TEST_F(InputE2E, OurKeyboardReachesTheServerInEveryMode) {
  if (IsSkipped()) return;
  using keyboard::EventKind;
  using keyboard::key_event_of;
  using P = vorix::PhysicalKey;
  const std::map<uint8_t, std::string> named = {{22, "BackSpace"}, {113, "Left"}, {71, "F5"}};
  const std::set<uint8_t> modifiers = {37, 50, 62, 64, 105, 108, 133, 134};
  for (const std::string mode : {"legacy", "map", "translate"}) {
    SCOPED_TRACE(mode);
    KeyTarget target(peer_platform_, mode);
    keyboard::Keyboard kb(target, target);
    std::string platform = peer_platform_;
    for (char& c : platform) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::vector<keyboard::LocalKeyEvent> typed = {
        key_event_of(P::kKeyA, EventKind::kPress, "a"),     key_event_of(P::kKeyA, EventKind::kRelease, "a"),
        key_event_of(P::kShiftLeft, EventKind::kPress),     key_event_of(P::kKeyA, EventKind::kPress, "A"),
        key_event_of(P::kKeyA, EventKind::kRelease, "A"),   key_event_of(P::kShiftLeft, EventKind::kRelease),
        key_event_of(P::kBackspace, EventKind::kPress),     key_event_of(P::kBackspace, EventKind::kRelease),
        key_event_of(P::kLeftArrow, EventKind::kPress),     key_event_of(P::kLeftArrow, EventKind::kRelease),
        key_event_of(P::kF5, EventKind::kPress),            key_event_of(P::kF5, EventKind::kRelease),
    };
    for (const auto& e : typed) {
      for (auto& ev : kb.process_event(platform, e, keyboard::mode_from_name(mode), std::nullopt)) {
        target.send_key_event(std::move(ev));
      }
    }
    for (const auto& ev : target.sent) {
      kmr::Message m;
      m.set_key_event(ev);
      send(m);
    }
    // Until F5 goes up (bounded: each wait gives up after its own limit).
    std::vector<XRecorder::Event> seen;
    for (int i = 0; i < 64; ++i) {
      auto more = events(1);
      if (more.empty()) break;
      seen.insert(seen.end(), more.begin(), more.end());
      if (std::any_of(more.begin(), more.end(), [](const auto& e) {
            return e.kind == XRecorder::Event::Kind::kKeyUp && e.detail == 71;
          })) {
        break;
      }
    }
    std::vector<std::string> keys;
    for (const auto& e : seen) {
      if (e.kind != XRecorder::Event::Kind::kKeyDown || modifiers.count(e.detail)) continue;
      auto it = named.find(e.detail);
      keys.push_back(it != named.end() ? it->second : e.text.empty() ? "keycode " + std::to_string(e.detail) : e.text);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "A", "BackSpace", "Left", "F5"})) << ::testing::PrintToString(strs(seen))
                                                                                     << logs();
    // Nothing stays down for the next mode.
    EXPECT_FALSE(std::any_of(seen.begin(), seen.end(), [&](const auto& e) {
      return e.kind == XRecorder::Event::Kind::kKeyDown && modifiers.count(e.detail) &&
             std::none_of(seen.begin(), seen.end(), [&](const auto& u) {
               return u.kind == XRecorder::Event::Kind::kKeyUp && u.detail == e.detail;
             });
    })) << ::testing::PrintToString(strs(seen));
  }
}

TEST_F(InputE2E, PointerMovesAndClicksWhereThePeerSays) {
  if (IsSkipped()) return;
  send(mouse(0, 100, 50));
  send(mouse(1 | (1 << 3), 100, 50));
  send(mouse(2 | (1 << 3), 100, 50));
  auto got = events(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].str(), "button 1 down");
  EXPECT_EQ(got[1].str(), "button 1 up");
  EXPECT_EQ(got[0].x, 100);
  EXPECT_EQ(got[0].y, 50);
  EXPECT_EQ(rec_->pointer(), (std::pair<int16_t, int16_t>{100, 50}));
}

// The peer drops within one cursor tick of its key press: the release must
// still come when its last service subscription goes.
TEST_F(InputE2E, APeerLeavingWithShiftHeldLeavesNothingDown) {
  if (IsSkipped()) return;
  hold_shift();
  peer_.disconnect();
  expect_shift_released();
}

// A peer cut off mid-drag: button 1 goes up on the server's screen.
TEST_F(InputE2E, APeerCutOffMidDragLeavesNoButtonDown) {
  if (IsSkipped()) return;
  send(mouse(0, 100, 50));
  send(mouse(1 | (1 << 3), 100, 50));
  send(mouse(0, 120, 60));
  auto down = events(1);
  ASSERT_EQ(strs(down), std::vector<std::string>{"button 1 down"});
  peer_.disconnect();
  auto up = events(1);
  EXPECT_EQ(strs(up), std::vector<std::string>{"button 1 up"}) << logs();
}

// "lock-after-session-end": the screen is locked when the peer that asked
// for it leaves, and not when one that did not ask leaves.
TEST_F(InputE2E, LockAfterSessionEndLocksWhenThePeerLeaves) {
  if (IsSkipped()) return;
  peer_.disconnect();
  TestPeer locking;
  ASSERT_TRUE(locking.connect_direct(port_).ok()) << logs();
  auto login = locking.login(device_id(), "e2e-Keys-7", [](kmr::LoginRequest& r) {
    r.option.mut().lock_after_session_end = kmr::OptionMessage::BoolOption::Yes;
  });
  ASSERT_TRUE(login.ok()) << login.error() << logs();
  ASSERT_TRUE(login->has_peer_info()) << logs();
  EXPECT_EQ(logind_->locks(), 0u);  // the first peer asked for nothing
  locking.disconnect();
  EXPECT_TRUE(logind_->locked(1, std::chrono::seconds(20))) << logs();
}

// The server ending while a peer holds a key releases it before the process goes.
TEST_F(InputE2E, CtrlCReleasesHeldKeysAndEndsTheServer) {
  if (IsSkipped()) return;
  hold_shift();
  ASSERT_EQ(::kill(server_, SIGINT), 0);
  expect_shift_released();
  EXPECT_EQ(wait_exit(server_, 20s), std::optional<int>(0)) << logs();
}

// The crash hook releases the side modifiers from the signal handler, and
// the process dies only once the X server has carried the release out.
TEST_F(InputE2E, ACrashReleasesHeldModifiers) {
  if (IsSkipped()) return;
  hold_shift();
  ASSERT_EQ(::kill(server_, SIGSEGV), 0);
  expect_shift_released();
  EXPECT_EQ(wait_exit(server_, 20s), std::optional<int>(128 + SIGSEGV)) << logs();
}

TEST_F(InputE2E, AnIpcCloseReleasesHeldKeysAndEndsTheServer) {
  if (IsSkipped()) return;
  hold_shift();
  auto s = as_peer<kmr_common::Status>([] { return ipc::send_data(ipc::Data{ipc::data::Close{}}); });
  (void)s;  // the server may end before it answers
  expect_shift_released();
  EXPECT_TRUE(wait_exit(server_, 20s).has_value()) << logs();
}

// The peer blocks the local input: the screen's own keyboard and mouse go
// off (read back through XInput) while its keys still arrive, come back on
// when it unblocks, and again when it leaves blocked.
TEST_F(InputE2E, BlockInputTurnsTheScreensOwnDevicesOffAndOnAgain) {
  if (IsSkipped()) return;
  using State = kmr::BackNotification::BlockInputState;
  auto ask = [&](bool on) -> std::optional<State> {
    kmr::Message m;
    m.mut_misc().mut_option().block_input = on ? kmr::OptionMessage::BoolOption::Yes
                                                : kmr::OptionMessage::BoolOption::No;
    send(m);
    auto told = peer_.read_until([](const kmr::Message& r) { return r.has_misc() && r.misc().has_back_notification(); });
    if (!told) return std::nullopt;
    return told->misc().back_notification().block_input_state();
  };
  auto own = [&] {
    auto d = xvfb_->input_devices();
    return std::make_pair(d["Xvfb keyboard"], d["Xvfb mouse"]);
  };
  ASSERT_EQ(own(), std::make_pair(true, true));
  EXPECT_EQ(ask(true), State::BlkOnSucceeded) << logs();
  EXPECT_EQ(own(), std::make_pair(false, false));
  EXPECT_TRUE(xvfb_->input_devices()["Virtual core XTEST keyboard"]);
  send(chr(0x00, true, kmr::KeyboardMode::Map));
  send(chr(0x00, false, kmr::KeyboardMode::Map));
  EXPECT_EQ(strs(events(2)), (std::vector<std::string>{"key 38 down 0x0 a", "key 38 up"})) << "the peer's keys arrive";
  EXPECT_EQ(ask(false), State::BlkOffSucceeded) << logs();
  EXPECT_EQ(own(), std::make_pair(true, true));
  EXPECT_EQ(ask(true), State::BlkOnSucceeded) << logs();
  peer_.disconnect();
  EXPECT_TRUE(eventually([&] { return own() == std::make_pair(true, true); })) << logs();
}

}  // namespace
}  // namespace marivolte::e2e
