// The controlling side's port forward against a real background server: a
// listener in this process forwards local clients to an echo server that
// only the server's side reaches, over one multiplexed tunnel or, with the
// switch off, over one peer connection per client.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/testing.hpp"
#include "kmr_common/log/log.hpp"
#include "port_forward/listener.hpp"
#include "tests/e2e/echo_server.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/src/port_forward/forward_session.hpp"

namespace marivolte::e2e {
namespace {

using asio::ip::tcp;
using port_forward::testing::ForwardSession;

constexpr char kPassword[] = "e2e-Forward-7";
constexpr int kClients = 200;

uint8_t pattern(size_t client, size_t offset) { return static_cast<uint8_t>((offset * 131 + client * 7) >> 3); }

// One local client: writes `total` bytes and reads them back, checking each.
asio::awaitable<void> write_pattern(std::shared_ptr<tcp::socket> s, size_t client, size_t total) {
  std::vector<uint8_t> chunk(32768);
  for (size_t off = 0; off < total; off += chunk.size()) {
    const size_t n = std::min(chunk.size(), total - off);
    for (size_t i = 0; i < n; ++i) chunk[i] = pattern(client, off + i);
    auto [ec, w] = co_await asio::async_write(*s, asio::buffer(chunk.data(), n), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

asio::awaitable<std::string> echo_client(uint16_t port, size_t client, size_t total) {
  auto s = std::make_shared<tcp::socket>(co_await asio::this_coro::executor);
  auto [cec] = co_await s->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                         asio::as_tuple(asio::use_awaitable));
  if (cec) co_return "connect: " + cec.message();
  // The writer runs beside the reader and keeps the socket alive for itself.
  asio::co_spawn(s->get_executor(), write_pattern(s, client, total), asio::detached);
  std::vector<uint8_t> buf(65536);
  size_t got = 0;
  std::string failure;
  while (got < total && failure.empty()) {
    auto [ec, n] = co_await s->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      failure = "read at " + std::to_string(got) + ": " + ec.message();
      break;
    }
    for (size_t i = 0; i < n && failure.empty(); ++i) {
      if (buf[i] != pattern(client, got + i)) failure = "wrong byte at " + std::to_string(got + i);
    }
    got += n;
  }
  boost::system::error_code ignored;
  s->close(ignored);
  co_return failure;
}

class PortForwardClientE2eTest : public ServerProcessTest {
 protected:
  void SetUp() override {
    ServerProcessTest::SetUp();
    if (IsSkipped()) return;
    enter_controller_home();
    options_["relay-server"] = relay_->address();
    rz_->set_relay_server(relay_->address());
    use_fake_rendezvous(env_.reach);
  }
  void TearDown() override {
    if (runtime_.joinable()) {
      commands_.reset();
      runtime_.join();
    }
    ServerProcessTest::TearDown();
  }

  // Starts the listener on its own runtime thread.
  void start_listener(uint16_t lport, uint16_t target, bool mux) {
    start_server();
    set_password(kPassword);
    session_ = std::make_shared<ForwardSession>(device_id());
    session_->save_login = true;
    session_->set_mux_switch(mux);
    auto ch = client::make_session_command_channel(io_.get_executor());
    commands_.emplace(std::move(ch.sender));
    std::string pw = kPassword;
    port_forward::ListenerArgs a{device_id(),
                                 protocol::SecretBytes(std::span(reinterpret_cast<const uint8_t*>(pw.data()), pw.size())),
                                 lport,
                                 "127.0.0.1",
                                 target,
                                 std::move(ch.receiver),
                                 rz_->key_base64(),
                                 "",
                                 session_,
                                 std::nullopt};
    listened_ = asio::co_spawn(io_, port_forward::run_port_forward_listener(std::move(a), env_), asio::use_future);
    runtime_ = std::thread([this] { io_.run(); });
    const bool listening =
        eventually([&] { return capture_.contains("listening on port 127.0.0.1:" + std::to_string(lport)); });
    if (!listening && listened_.wait_for(0s) == std::future_status::ready) FAIL() << listened_.get().error();
    ASSERT_TRUE(listening);
  }
  // Runs `n` clients at once on a runtime of their own.
  int run_clients(uint16_t lport, size_t first, size_t n, size_t bytes) {
    asio::io_context cio;
    std::atomic<int> good{0};
    std::mutex mu;
    std::vector<std::string> failures;
    for (size_t c = first; c < first + n; ++c) {
      asio::co_spawn(cio, [&, c]() -> asio::awaitable<void> {
        auto failure = co_await echo_client(lport, c, bytes);
        if (failure.empty()) {
          ++good;
        } else {
          std::lock_guard g(mu);
          failures.push_back(failure);
        }
      }, asio::detached);
    }
    std::vector<std::thread> threads;
    // Bounded: a stalled forward fails the test instead of hanging it.
    for (int t = 0; t < 3; ++t) threads.emplace_back([&] { cio.run_for(std::chrono::seconds(120)); });
    for (auto& t : threads) t.join();
    for (const auto& f : failures) ADD_FAILURE() << f;
    return good.load();
  }
  kmr_common::Status close_listener() {
    commands_->send(client::SessionCommand::Close{});
    if (listened_.wait_for(30s) != std::future_status::ready) return kmr_common::make_error("listener did not end");
    return listened_.get();
  }

  kmr_common::log::ScopedCapture capture_;
  asio::io_context io_;
  std::thread runtime_;
  std::future<kmr_common::Status> listened_;
  std::optional<client::SessionCommandSender> commands_;
  std::shared_ptr<ForwardSession> session_;
  port_forward::PortForwardEnv env_;
};

TEST_F(PortForwardClientE2eTest, TwoHundredClientsShareOneTunnelAndOneLogin) {
  EchoServer echo;
  const uint16_t lport = free_port();
  start_listener(lport, echo.port(), true);
  // The first client sends while its login runs: those bytes go first.
  ASSERT_EQ(run_clients(lport, 0, 1, 256 * 1024), 1) << logs();
  EXPECT_EQ(run_clients(lport, 1, kClients, 4u << 20), kClients) << logs();
  EXPECT_EQ(session_->logins(), 1);
  EXPECT_TRUE(session_->boxes().empty()) << ::testing::PrintToString(session_->boxes());
  {
    auto& sh = session_->login_config();
    std::shared_lock g(sh.mu);
    EXPECT_TRUE(sh.lc.port_forward_multiplex);
    EXPECT_EQ(sh.lc.port_forward_target, (std::pair<std::string, int32_t>("127.0.0.1", echo.port())));
  }
  auto closed = close_listener();
  EXPECT_TRUE(closed.ok()) << closed.error();
  EXPECT_TRUE(eventually([&] { return capture_.contains("port forward tunnel ended: window closed"); }));
}

TEST_F(PortForwardClientE2eTest, WithTheSwitchOffEveryClientLogsInItself) {
  EchoServer echo;
  const uint16_t lport = free_port();
  start_listener(lport, echo.port(), false);
  EXPECT_EQ(run_clients(lport, 0, 3, 512 * 1024), 3) << logs();
  EXPECT_EQ(session_->logins(), 3);
  {
    auto& sh = session_->login_config();
    std::shared_lock g(sh.mu);
    EXPECT_FALSE(sh.lc.port_forward_multiplex);
  }
  EXPECT_TRUE(eventually([&] { return capture_.count(" closed") >= 3 && capture_.contains("connection from 127.0.0.1:"); }));
  auto closed = close_listener();
  EXPECT_TRUE(closed.ok()) << closed.error();
  EXPECT_FALSE(capture_.contains("port forward tunnel ended"));
}

}  // namespace
}  // namespace marivolte::e2e
