// A real `veltrano --server` on a private X screen: the keys and the pointer a
// logged-in peer sends arrive at the X client holding the focus, in each
// keyboard mode, and a peer that leaves with Shift held leaves nothing down.
#include <algorithm>

#include "tests/e2e/server_fixture.hpp"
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
    server_ = start_server();
    set_password("e2e-Keys-7");
    ASSERT_TRUE(peer_.connect_direct(port_).ok()) << logs();
    auto login = peer_.login(device_id(), "e2e-Keys-7");
    ASSERT_TRUE(login.ok()) << login.error() << logs();
    ASSERT_TRUE(login->has_peer_info()) << logs();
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

// The server ending while a peer holds a key releases it before the process goes.
TEST_F(InputE2E, CtrlCReleasesHeldKeysAndEndsTheServer) {
  if (IsSkipped()) return;
  hold_shift();
  ASSERT_EQ(::kill(server_, SIGINT), 0);
  expect_shift_released();
  EXPECT_EQ(wait_exit(server_, 20s), std::optional<int>(0)) << logs();
}

// The crash hook releases the side modifiers from the signal handler.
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
