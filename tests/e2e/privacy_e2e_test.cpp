// Privacy mode through a real `veltrano --server` on a private X screen: a
// peer turns it on, the screen's gamma goes to zero and its own keyboard and
// mouse go off while frames still reach the peer; a second peer is refused;
// off gives the screen and the devices back.
#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"

namespace marivolte::e2e {
namespace {

using State = kmr::BackNotification::PrivacyModeState;

kmr::Message block_input(bool on) {
  kmr::Misc misc;
  misc.mut_option().block_input = on ? kmr::OptionMessage::BoolOption::Yes : kmr::OptionMessage::BoolOption::No;
  kmr::Message m;
  m.set_misc(std::move(misc));
  return m;
}

kmr::Message toggle(bool on) {
  kmr::Misc misc;
  auto& t = misc.mut_toggle_privacy_mode();
  t.impl_key = "privacy_mode_impl_macos";
  t.on = on;
  kmr::Message m;
  m.set_misc(std::move(misc));
  return m;
}

class PrivacyE2E : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto x = fakes::XvfbServer::start({.screen = "640x360x24", .randr = true});
    ASSERT_TRUE(x.ok()) << x.error();
    xvfb_ = std::move(x).value();
    display_ = xvfb_->display();
    server_ = start_server();
    set_password("e2e-Privacy-3");
  }
  void log_in(TestPeer& peer) {
    ASSERT_TRUE(peer.connect_direct(port_).ok()) << logs();
    auto login = peer.login(device_id(), "e2e-Privacy-3");
    ASSERT_TRUE(login.ok()) << login.error() << logs();
    ASSERT_TRUE(login->has_peer_info()) << logs();
  }
  // The privacy state the server answers `peer` with, and its details.
  static std::optional<std::pair<State, std::string>> ask(TestPeer& peer, bool on) {
    if (!peer.send(toggle(on)).ok()) return std::nullopt;
    auto told = peer.read_until([](const kmr::Message& r) {
      return r.has_misc() && r.misc().has_back_notification() && r.misc().back_notification().has_privacy_mode_state();
    });
    if (!told) return std::nullopt;
    const auto& n = told->misc().back_notification();
    return std::make_pair(n.privacy_mode_state(), n.details);
  }
  // The block-input state the server answers `peer` with.
  static std::optional<kmr::BackNotification::BlockInputState> ask_block(TestPeer& peer, bool on) {
    if (!peer.send(block_input(on)).ok()) return std::nullopt;
    auto told = peer.read_until([](const kmr::Message& r) {
      return r.has_misc() && r.misc().has_back_notification() && r.misc().back_notification().has_block_input_state();
    });
    if (!told) return std::nullopt;
    return told->misc().back_notification().block_input_state();
  }
  // A new server after the last one was killed: ready once its direct port answers.
  void restart_server() {
    std::error_code ec;
    fs::remove(ipc_path(""), ec);
    fs::remove(ipc_path("") + ".pid", ec);
    server_ = start_server();
    ASSERT_TRUE(eventually([&] {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket sock(io);
      boost::system::error_code failed;
      sock.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, failed);
      return !failed;
    })) << logs();
    set_password("e2e-Privacy-3");  // start_server() wrote the settings afresh
  }
  std::pair<bool, bool> own_devices() const {
    auto d = xvfb_->input_devices();
    return {d["Xvfb keyboard"], d["Xvfb mouse"]};
  }

  std::unique_ptr<fakes::XvfbServer> xvfb_;
  pid_t server_ = -1;
};

TEST_F(PrivacyE2E, APeerHidesTheScreenAndBlocksItsInputASecondIsRefused) {
  if (IsSkipped()) return;
  const auto visible = xvfb_->gamma_ramps();
  ASSERT_EQ(visible.size(), 1u);
  TestPeer first;
  log_in(first);
  ASSERT_TRUE(first.read_until([](const kmr::Message& m) { return m.has_video_frame(); }, 30000)) << logs();

  auto on = ask(first, true);
  ASSERT_TRUE(on) << logs();
  EXPECT_EQ(on->first, State::PrvOnSucceeded) << on->second << logs();
  EXPECT_EQ(xvfb_->gamma_ramps(), std::vector<std::vector<uint16_t>>{std::vector<uint16_t>(visible[0].size(), 0)});
  EXPECT_EQ(own_devices(), std::make_pair(false, false));
  EXPECT_TRUE(xvfb_->input_devices()["Virtual core XTEST pointer"]);
  EXPECT_TRUE(first.read_until([](const kmr::Message& m) { return m.has_video_frame(); }, 30000))
      << "frames still arrive" << logs();

  TestPeer second;
  log_in(second);
  auto refused = ask(second, true);
  ASSERT_TRUE(refused) << logs();
  EXPECT_EQ(refused->first, State::PrvOnFailed);
  EXPECT_EQ(refused->second, "Privacy occupied by another one.");

  auto off = ask(first, false);
  ASSERT_TRUE(off) << logs();
  EXPECT_EQ(off->first, State::PrvOffSucceeded) << off->second;
  EXPECT_EQ(xvfb_->gamma_ramps(), visible);
  EXPECT_EQ(own_devices(), std::make_pair(true, true));
}

// X keeps a dead client's zeroed ramps and switched-off devices: the server's
// keeper, started at each turn-on with what the screen had then, puts them
// back; one of an earlier turn-on that was turned off restores nothing.
TEST_F(PrivacyE2E, AServerKilledWithPrivacyOnGetsTheScreenAndInputBackFromItsKeeper) {
  if (IsSkipped()) return;
  TestPeer first;
  log_in(first);
  auto on = ask(first, true);
  ASSERT_TRUE(on && on->first == State::PrvOnSucceeded) << logs();
  auto off = ask(first, false);
  ASSERT_TRUE(off && off->first == State::PrvOffSucceeded) << logs();

  // The local user's own ramp, set after that first turn-off.
  ASSERT_TRUE(xvfb_->run_client({"xrandr", "--output", "screen", "--gamma", "0.5:0.7:0.9"}).ok());
  const auto own = xvfb_->gamma_ramps();
  ASSERT_EQ(own.size(), 1u);
  ASSERT_GT(own[0][128], 0);

  on = ask(first, true);
  ASSERT_TRUE(on && on->first == State::PrvOnSucceeded) << logs();
  ASSERT_EQ(xvfb_->gamma_ramps(), std::vector<std::vector<uint16_t>>{std::vector<uint16_t>(own[0].size(), 0)});
  ASSERT_EQ(own_devices(), std::make_pair(false, false));

  ASSERT_EQ(::kill(server_, SIGKILL), 0);
  ASSERT_TRUE(wait_exit(server_, 60s));
  EXPECT_TRUE(eventually([&] { return xvfb_->gamma_ramps() == own && own_devices() == std::make_pair(true, true); },
                         60s))
      << logs();
  EXPECT_TRUE(xvfb_->input_devices()["Virtual core XTEST pointer"]);
  EXPECT_TRUE(logged("its owner ended with privacy mode on")) << logs();
}

// X keeps the devices a dead client switched off: however the server ends
// with input blocked, its keeper switches them on again; and when the keeper
// died with it (the whole group killed), the next server does at its start.
TEST_F(PrivacyE2E, AServerKilledWithInputBlockedLeavesTheKeyboardAndMouseOn) {
  if (IsSkipped()) return;
  static constexpr std::string_view kLeftBlocked = "an earlier server ended with local input blocked";
  using BlockState = kmr::BackNotification::BlockInputState;
  for (const bool with_keeper : {true, false}) {
    TestPeer peer;
    log_in(peer);
    if (HasFatalFailure()) return;
    ASSERT_EQ(ask_block(peer, true), BlockState::BlkOnSucceeded) << logs();
    ASSERT_EQ(own_devices(), std::make_pair(false, false));
    EXPECT_TRUE(xvfb_->input_devices()["Virtual core XTEST pointer"]);

    ASSERT_EQ(::kill(with_keeper ? server_ : -server_, SIGKILL), 0);
    ASSERT_TRUE(wait_exit(server_, 60s));
    if (with_keeper) {
      EXPECT_TRUE(eventually([&] { return own_devices() == std::make_pair(true, true); }, 10s)) << logs();
      EXPECT_TRUE(logged("its owner ended with input blocked")) << logs();
    } else {
      ASSERT_EQ(own_devices(), std::make_pair(false, false)) << "nobody is left to switch them on";
      restart_server();
      EXPECT_TRUE(eventually([&] { return own_devices() == std::make_pair(true, true); }, 10s)) << logs();
      // Once, for this kill: after the first the keeper gave the devices
      // back and removed the note, so that start found nothing to tell.
      const auto told = [&] {
        const std::string all = logs();
        size_t n = 0;
        for (size_t at = all.find(kLeftBlocked); at != std::string::npos; at = all.find(kLeftBlocked, at + 1)) ++n;
        return n;
      };
      EXPECT_TRUE(eventually([&] { return told() == 1; })) << logs();
    }
    if (with_keeper) restart_server();
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace marivolte::e2e
