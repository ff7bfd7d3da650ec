// The NAT type test against the fake server's two ports, its retry loop, and
// the latency test.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "common/thread_entries.hpp"
#include "ipc/client.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "rendezvous_link/nat_test.hpp"
#include "server_fixture.hpp"
#include "tests/fakes/fake_ipc_server.hpp"
#include "tests/kmr_common/transport/test_io.hpp"

namespace marivolte::rendezvous_link {
namespace {

using kmr_common::config::Config;
using kmr_common::testing::run;

// Runs a coroutine without a result to its end.
void run_void(boost::asio::io_context& io, boost::asio::awaitable<void> aw) {
  run(io, [](boost::asio::awaitable<void> a) -> boost::asio::awaitable<bool> {
    co_await std::move(a);
    co_return true;
  }(std::move(aw)));
}

class NatTest : public testing::RendezvousServerFixture {
 protected:
  void SetUp() override {
    RendezvousServerFixture::SetUp();
    use_as_custom_server();
  }
};

TEST_F(NatTest, PortsSeenOnTheTwoServerPortsGiveTheType) {
  struct Case {
    int32_t offset;
    int32_t type;
  };
  for (Case c : {Case{0, 1}, Case{7, 2}}) {
    SCOPED_TRACE(c.offset);
    Config::set_nat_type(0);
    server_->set_nat_port_offset(c.offset);
    auto r = run(io_, test_nat());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(*r);
    EXPECT_EQ(Config::get_nat_type(), c.type);
    EXPECT_EQ(Config::get_option("local-ip-addr"), "127.0.0.1");
  }
}

TEST_F(NatTest, SilentSecondPortLearnsNothingAndKeepsTheType) {
  server_->set_nat_port_silent(true);
  testing::ManualTime time;
  auto p = kmr_common::testing::start(io_, test_nat(time.timers));
  // Pass 1 waits for its answer on the stream's timers; the server runs on
  // its own thread, so both sides are stepped in turn (bounded).
  bool waiting = false;
  for (int i = 0; i < 500 && !waiting; ++i) {
    io_.restart();
    io_.poll();
    waiting = server_->received().size() == 2 && time.timers.pending() > 0;
    if (!waiting) server_->wait_until([&] { return server_->received().size() == 2; }, std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waiting);
  time.advance(std::chrono::milliseconds(18000));
  ASSERT_TRUE(kmr_common::testing::run_until(io_, [&] { return p.done(); }));
  ASSERT_TRUE(p.value().ok()) << p.value().error();
  EXPECT_FALSE(*p.value());
  EXPECT_EQ(Config::get_nat_type(), 0);
}

TEST_F(NatTest, ConnectErrorEndsTheAttempt) {
  server_->stop();
  auto r = run(io_, test_nat());
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(Config::get_nat_type(), 0);
}

TEST(NatRetry, DelaysDoubleUpTo300Seconds) {
  std::vector<uint64_t> got;
  uint64_t d = 0;
  for (int i = 0; i < 11; ++i) got.push_back(d = next_nat_retry_delay(d));
  EXPECT_EQ(got, (std::vector<uint64_t>{1, 3, 7, 15, 31, 63, 127, 255, 300, 300, 300}));
}

TEST_F(NatTest, LoopRetriesWithBackOffUntilATypeIsStored) {
  std::vector<uint64_t> sleeps;
  int attempts = 0;
  NatTestHooks hooks;
  hooks.attempt = [&]() -> kmr_common::Result<bool> {
    if (++attempts == 4) Config::set_nat_type(2);  // another test stored a type meanwhile
    if (attempts == 2) return kmr_common::make_error("refused");
    return false;
  };
  hooks.sleep = [&](uint64_t s) { sleeps.push_back(s); };
  test_nat_sync(hooks);
  EXPECT_EQ(attempts, 4);
  EXPECT_EQ(sleeps, (std::vector<uint64_t>{1, 3, 7}));
  EXPECT_FALSE(nat_test_running());
}

// A loop that would retry forever (every attempt learns nothing) runs on an
// owned thread and ends on the stop signal of exit, mid-wait and mid-attempt.
TEST_F(NatTest, LoopEndsOnTheStopSignalOfExit) {
  for (bool in_attempt : {false, true}) {
    SCOPED_TRACE(in_attempt ? "stopped in an attempt" : "stopped in a wait");
    std::atomic<int> attempts{0};
    NatTestHooks hooks;
    hooks.attempt = [&]() -> kmr_common::Result<bool> {
      ++attempts;
      // As a real attempt does, this one ends early when the signal comes.
      if (in_attempt) common::wait_unless_stopped(std::chrono::hours(1));
      return false;
    };
    ASSERT_TRUE(common::spawn_owned_thread([hooks] { test_nat_sync(hooks); }));
    while (attempts == 0) std::this_thread::yield();
    auto joined = std::async(std::launch::async, [] { common::join_owned_threads(); });
    ASSERT_EQ(joined.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "exit waited on the NAT loop";
    EXPECT_FALSE(nat_test_running());
  }
}

TEST_F(NatTest, SecondLoopReturnsAtOnceWhileOneRuns) {
  int inner_attempts = 0;
  NatTestHooks inner;
  inner.attempt = [&]() -> kmr_common::Result<bool> {
    ++inner_attempts;
    return true;
  };
  NatTestHooks outer;
  outer.attempt = [&]() -> kmr_common::Result<bool> {
    EXPECT_TRUE(nat_test_running());
    test_nat_sync(inner);
    return true;
  };
  test_nat_sync(outer);
  EXPECT_EQ(inner_attempts, 0);
}

TEST_F(NatTest, ProxyOrWebSocketStoresSymmetricWithoutTesting) {
  for (bool ws : {false, true}) {
    SCOPED_TRACE(ws);
    Config::set_nat_type(0);
    if (ws) {
      Config::set_option("allow-websocket", "Y");
    } else {
      kmr_common::config::Socks5Server socks;
      socks.proxy = "127.0.0.1:1";
      ASSERT_TRUE(Config::set_socks(socks).ok());
    }
    NatTestHooks hooks;
    hooks.attempt = []() -> kmr_common::Result<bool> {
      ADD_FAILURE() << "no attempt expected";
      return true;
    };
    test_nat_sync(hooks);
    EXPECT_EQ(Config::get_nat_type(), 2);
    ASSERT_TRUE(Config::set_socks(std::nullopt).ok());
    Config::set_option("allow-websocket", "");
  }
}

// The background server owns the proxy and WebSocket settings: its answer
// replaces this process's copy before the loop decides whether to test.
TEST_F(NatTest, TheServersProxyAndWebSocketSettingsDecideWhetherToTest) {
  using ipc::Data;
  struct Case {
    const char* what;
    std::optional<std::string> server_proxy;
    std::string server_websocket;
    bool local_proxy;
    bool attempted;
  };
  const Case cases[] = {
      {"the server's proxy", "127.0.0.1:1080", "", false, false},
      {"the server's WebSocket mode", std::nullopt, "Y", false, false},
      {"neither on the server clears a local proxy", std::nullopt, "", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Config::set_nat_type(0);
    ASSERT_TRUE(Config::set_socks(c.local_proxy ? std::optional(kmr_common::config::Socks5Server{"127.0.0.1:9", "", ""})
                                                : std::nullopt)
                    .ok());
    Config::set_option("allow-websocket", "");
    marivolte::testing::FakeIpcServer server(
        kmr_common::config::ConfigPaths::ipc_path(""), [&](const Data& d) -> std::optional<Data> {
          const auto* q = std::get_if<ipc::data::SocksWs>(&d);
          if (!q || q->value) return std::nullopt;
          ipc::data::SocksWsPayload p;
          if (c.server_proxy) p.socks = kmr_common::config::Socks5Server{*c.server_proxy, "", ""};
          p.allow_websocket = c.server_websocket;
          return Data{ipc::data::SocksWs{ipc::Box<ipc::data::SocksWsPayload>(std::move(p))}};
        });
    ASSERT_TRUE(server.listening());
    bool attempted = false;
    NatTestHooks hooks;
    hooks.attempt = [&]() -> kmr_common::Result<bool> {
      attempted = true;
      Config::set_nat_type(1);
      return true;
    };
    test_nat_sync(hooks);
    EXPECT_EQ(attempted, c.attempted);
    EXPECT_EQ(Config::get_nat_type(), c.attempted ? 1 : 2);
    EXPECT_EQ(Config::get_socks().has_value(), c.server_proxy.has_value());
    EXPECT_EQ(Config::get_option("allow-websocket"), c.server_websocket);
    EXPECT_EQ(server.received().size(), 1u);
  }
}

TEST_F(NatTest, LatencyIsMicrosecondsOrMinusOneWhenUnreachable) {
  // A port of which nothing listens.
  boost::asio::ip::tcp::acceptor probe(io_, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string dead = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  run_void(io_, test_rendezvous_server(dead));
  run_void(io_, test_rendezvous_server(server_->address()));
  auto& lm = kmr_common::config::online_latency_map();
  std::lock_guard g(lm.mu);
  EXPECT_EQ(lm.map.at(dead), -1);
  EXPECT_GE(lm.map.at(server_->address()), 0);
}

TEST_F(NatTest, LatencyTestOfOneServerDoesNothing) {
  run_void(io_, test_rendezvous_servers());
  auto& lm = kmr_common::config::online_latency_map();
  std::lock_guard g(lm.mu);
  EXPECT_TRUE(lm.map.empty());
}

}  // namespace
}  // namespace marivolte::rendezvous_link
