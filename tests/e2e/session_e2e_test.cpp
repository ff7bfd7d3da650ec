// A controlling session in this process against a real `veltrano --server`
// on a private X screen: the session loop reaches the server by id through
// the fake rendezvous server (keyed) and by its address, answers the
// password challenge, gets the peer information and the screen's frames, and
// ends with one close reason.
#include <boost/asio/io_context.hpp>

#include <mutex>

#include "client/io_loop.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/testing.hpp"
#include "protocol/login_password.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/src/client/loop_fixture.hpp"

namespace marivolte::e2e {
namespace {

using client::IoLoop;
using client::SessionCommand;
using client::testing::Box;
using client::testing::FakeLoopSession;
using client::testing::FakeVideo;
using kmr_common::config::LocalConfig;

// The login of this test: the password the "user" typed answers the
// challenge; a wrong one is asked again.
class TestLogin final : public client::LoopLogin {
 public:
  TestLogin(std::shared_ptr<FakeLoopSession> s, std::string password)
      : session_(std::move(s)), password_(std::move(password)) {}
  asio::awaitable<void> handle_password_challenge(kmr::Hash hash, kmr_common::Stream& peer) override {
    hash_ = std::move(hash);
    co_await send(password_, peer);
  }
  asio::awaitable<void> send_login(SessionCommand::Login login, kmr_common::Stream& peer) override {
    co_await send(login.password, peer);
  }
  bool handle_login_error(const std::string& error) override {
    if (error == "Wrong Password") {
      session_->msgbox("re-input-password", error, "Do you want to enter again?", "");
      return true;
    }
    session_->msgbox("error", "Login Error", error, "");
    return false;
  }
  void save_password_on_login(const kmr::PeerInfo&) override {}

 private:
  asio::awaitable<void> send(const std::string& password, kmr_common::Stream& peer) {
    kmr::LoginRequest r;
    r.username = session_->lc().peer_id;
    r.my_id = "987654321";
    r.my_name = "e2e";
    r.version = "1.5.5";
    auto a = protocol::password_answer(password, hash_.salt, hash_.challenge);
    r.password = kmr_common::Bytes(a.span());
    kmr::Message m;
    m.set_login_request(std::move(r));
    (void)co_await peer.send(m);
  }
  std::shared_ptr<FakeLoopSession> session_;
  std::string password_;
  kmr::Hash hash_;
};

class SessionE2eTest : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    if (IsSkipped()) return;
    // The server runs as this user, so that its password can be set over its IPC.
    const char* h = std::getenv("HOME");
    saved_home_ = h ? std::optional<std::string>(h) : std::nullopt;
    fs::create_directories(home_ / "controller");
    ::setenv("HOME", (home_ / "controller").c_str(), 1);
    kmr_common::config::testing::reset_process_state();
    for (const char* k : {"enable-udp-punch", "enable-webrtc", "enable-ipv6-punch"}) LocalConfig::set_option(k, "N");
    env_.reach.rendezvous_server = [a = rz_->address()]() -> asio::awaitable<common::RendezvousChoice> {
      co_return common::RendezvousChoice{a, {}, true};
    };
    env_.reach.ipv6_socket = [] { return std::nullopt; };
    env_.reach.nat_type = [](uint64_t) -> asio::awaitable<int32_t> { co_return 0; };
    env_.reach.retest_rendezvous = [] {};
    auto x = fakes::XvfbServer::start({.screen = "640x360x24", .randr = true});
    ASSERT_TRUE(x.ok()) << x.error();
    x_ = std::move(x).value();
    ASSERT_TRUE(x_->run_client({"xsetroot", "-solid", "#c03010"}).ok());
    display_ = x_->display();
  }
  void TearDown() override {
    if (loop_ && !ended_) {
      commands_->send(SessionCommand::Close{});
      run_until([&] { return ended_; }, 10s);
    }
    loop_.reset();
    io_.restart();
    io_.poll();
    kmr_common::config::testing::reset_process_state();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
    ServerProcessTest::TearDown();
  }

  void start_session(const std::string& peer, const std::string& typed_password) {
    session_ = std::make_shared<FakeLoopSession>(peer);
    auto ch = client::make_session_command_channel(io_.get_executor());
    commands_.emplace(std::move(ch.sender));
    client::LoopParts parts;
    parts.login = std::make_shared<TestLogin>(session_, typed_password);
    parts.video = video_;
    loop_ = std::make_unique<IoLoop>(session_, std::move(ch.receiver), parts, env_);
    asio::co_spawn(io_, loop_->run(rz_->key_base64(), "", 1), [this](std::exception_ptr e) {
      ended_ = true;
      if (e) std::rethrow_exception(e);
    });
  }
  // Runs the session's runtime on this thread until `pred` holds.
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io_.restart();
      io_.run_for(10ms);
    }
    return true;
  }
  bool has_event(std::string_view prefix) const {
    return std::any_of(session_->events.begin(), session_->events.end(),
                       [&](const std::string& e) { return e.starts_with(prefix); });
  }

  asio::io_context io_;
  client::LoopEnv env_;
  std::unique_ptr<fakes::XvfbServer> x_;
  std::shared_ptr<FakeLoopSession> session_;
  std::shared_ptr<FakeVideo> video_ = std::make_shared<FakeVideo>();
  std::optional<client::SessionCommandSender> commands_;
  std::unique_ptr<IoLoop> loop_;
  bool ended_ = false;
  std::optional<std::string> saved_home_;
};

TEST_F(SessionE2eTest, ById_WrongPasswordAskedAgainThenFramesAndOneCloseReason) {
  start_server();
  set_password("e2e-Sess-1");
  start_session(device_id(), "wrong-one");
  ASSERT_TRUE(run_until([&] { return has_event("connection_ready"); })) << logs();
  EXPECT_TRUE(session_->events.front().starts_with("connection_ready 1")) << session_->events.front();  // keyed
  ASSERT_TRUE(run_until([&] { return !session_->boxes.empty(); })) << logs();
  EXPECT_EQ(session_->boxes.front(), (Box{"re-input-password", "Wrong Password", "Do you want to enter again?", ""}));
  EXPECT_FALSE(ended_);  // the session waits for the password
  commands_->send(SessionCommand::Login{"", "", "e2e-Sess-1", false});
  ASSERT_TRUE(run_until([&] { return has_event("peer_info"); })) << logs();
  EXPECT_TRUE(loop_->peer_info_received());
  ASSERT_TRUE(run_until([&] { return !video_->frames.empty(); })) << logs();
  EXPECT_EQ(video_->frames.front().display, 0);

  commands_->send(SessionCommand::Close{});
  ASSERT_TRUE(run_until([&] { return ended_; }));
  ASSERT_TRUE(logged("receive close reason: ")) << logs();
  const std::string all = logs();
  size_t n = 0;
  for (size_t at = all.find("receive close reason: "); at != std::string::npos;
       at = all.find("receive close reason: ", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 1u) << all;
}

TEST_F(SessionE2eTest, ByAddress_LogsInOverThePlainLink) {
  start_server();
  set_password("e2e-Sess-2");
  start_session("127.0.0.1:" + std::to_string(port_), "e2e-Sess-2");
  ASSERT_TRUE(run_until([&] { return has_event("peer_info"); })) << logs();
  EXPECT_EQ(session_->events.front(), "connection_ready 01 TCP");
  EXPECT_TRUE(session_->boxes.empty());
  ASSERT_TRUE(run_until([&] { return !video_->frames.empty(); })) << logs();
}

}  // namespace
}  // namespace marivolte::e2e
