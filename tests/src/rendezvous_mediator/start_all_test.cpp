// Cycles of the start-all loop on injected time: a restart starts the next
// cycle 33 ms after the last mediator ended; an error waits what is left of
// the retry wait, in whole seconds. What the start-all code starts once
// beside the cycles: the direct server and, when installed, the LAN listener.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <poll.h>

#include <array>

#include "rendezvous_mediator/mediator.hpp"
#include "rendezvous_mediator/start_all.hpp"
#include "tests/kmr_common/transport/test_io.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::rendezvous_mediator {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

class StartAllTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    env_.timers = &mt_.timers;
    env_.clock = &mt_.clock;
    env_.stopped = [] { return false; };
    env_.servers = [] { return std::vector<std::string>{"a.test", "b.test"}; };
    env_.on_cycle = [this](uint64_t c) { cycles_.push_back(c); };
    env_.installed = [] { return false; };  // never the machine's own answer
  }
  // Every loop is run to its end while the test's home is still set:
  // nothing of start_all may outlive the fixture.
  void TearDown() override {
    finish();
    io_.stop();
    flags().exit_requested = false;
    flags().restart_requested = false;
    LinkFixture::TearDown();
  }
  // A mediator that ends at its next 1 s tick once exit is asked for, or fails at once.
  void mediators(std::string fail_a_with) {
    env_.run_mediator = [this, fail_a_with](std::string host) -> asio::awaitable<kmr_common::Status> {
      return run_one(host, fail_a_with);
    };
  }
  asio::awaitable<kmr_common::Status> run_one(std::string host, std::string fail_a_with) {
    if (host == "a.test" && !fail_a_with.empty()) co_return kmr_common::make_error(fail_a_with);
    while (!flags().exit_requested) co_await mt_.timers.wait(1000);
    co_return kmr_common::ok_status();
  }
  void finish() {
    for (int i = 0; i < 200 && !running_.empty(); ++i) {
      flags().exit_requested = true;
      advance(milliseconds(1000));
      std::erase_if(running_, [](const kmr_common::testing::Pending<bool>& p) { return p.done(); });
    }
    EXPECT_TRUE(running_.empty()) << "a start_all loop did not end";
  }
  void advance(milliseconds d) {
    mt_.advance(d);
    io_.restart();
    for (int i = 0; i < 20; ++i) io_.poll();
  }
  void start() {
    io_.restart();
    running_.push_back(kmr_common::testing::start(io_, [](StartAllEnv e) -> asio::awaitable<bool> {
      co_await start_all(std::move(e), 3);
      co_return true;
    }(env_)));
    for (int i = 0; i < 20; ++i) io_.poll();
  }
  // One cycle without servers: it ends after the 18 s retry wait.
  kmr_common::testing::Pending<bool> start_one_empty_cycle() {
    env_.servers = [] { return std::vector<std::string>{}; };
    auto done = kmr_common::testing::start(io_, [](StartAllEnv e) -> asio::awaitable<bool> {
      co_await start_all(std::move(e), 1);
      co_return true;
    }(env_));
    running_.push_back(done);
    for (int i = 0; i < 20; ++i) io_.poll();
    return done;
  }
  // Pings 127.0.0.1:port a few times; true once a pong comes back.
  static bool pong_from(uint16_t port) {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto ping = lan::ping_bytes();
    for (int i = 0; i < 30; ++i) {
      s.send_to(asio::buffer(ping.data(), ping.size()), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), port));
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      std::array<uint8_t, 2048> buf{};
      const size_t n = s.receive(asio::buffer(buf));
      auto m = kmr::RendezvousMessage::parse_from_bytes(std::span<const uint8_t>(buf.data(), n));
      if (m.ok() && m->has_peer_discovery() && m->peer_discovery().cmd == "pong") return true;
    }
    return false;
  }
  static bool udp_port_free(uint16_t port) {
    asio::io_context io;
    asio::ip::udp::socket s(io);
    boost::system::error_code ec;
    s.open(asio::ip::udp::v4(), ec);
    if (!ec) s.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), port), ec);
    return !ec;
  }
  static uint16_t free_udp_port() {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    return s.local_endpoint().port();
  }
  testing::ManualTime mt_;
  StartAllEnv env_;
  std::vector<uint64_t> cycles_;
  std::vector<kmr_common::testing::Pending<bool>> running_;
};

TEST_F(StartAllTest, RestartStartsTheNextCycle33MillisecondsAfterTheMediatorsEnd) {
  mediators("");
  start();
  ASSERT_EQ(cycles_, (std::vector<uint64_t>{0}));
  restart();
  advance(milliseconds(1000));  // both loops see the flag at their tick
  advance(milliseconds(32));
  EXPECT_EQ(cycles_.size(), 1u);
  advance(milliseconds(1));
  EXPECT_EQ(cycles_, (std::vector<uint64_t>{0, 1}));
  EXPECT_FALSE(flags().exit_requested);
  EXPECT_EQ(kmr_common::config::Config::get_online_state(), 0) << "a restart is a first connection again";
}

TEST_F(StartAllTest, AnErrorEndsTheCycleAndTheRetryWaitCountsFromItsStart) {
  struct Case {
    const char* error;
    int64_t wait_ms;  // from the end of the cycle (1 s after its start)
  };
  for (const Case& c : std::vector<Case>{{"connection refused", 17000}, {"os error 10054", 2000}}) {
    SCOPED_TRACE(c.error);
    cycles_.clear();
    mediators(c.error);
    start();
    ASSERT_EQ(cycles_.size(), 1u);
    advance(milliseconds(1000));  // the other mediator ends at its tick
    // The server it could not reach reads as unreachable, not as still connecting.
    EXPECT_EQ(kmr_common::config::Config::get_online_state(), -1);
    advance(milliseconds(c.wait_ms - 1));
    EXPECT_EQ(cycles_.size(), 1u);
    advance(milliseconds(1));
    EXPECT_EQ(cycles_.size(), 2u);
    finish();
  }
}

TEST_F(StartAllTest, StoppedServiceStartsNoMediatorAndTellsEachCycle18SecondsApart) {
  int mediators_run = 0, stopped_cycles = 0;
  env_.stopped = [] { return true; };
  env_.run_mediator = [&](std::string) -> asio::awaitable<kmr_common::Status> {
    ++mediators_run;
    co_return kmr_common::ok_status();
  };
  env_.on_stopped_cycle = [&] { ++stopped_cycles; };
  start();
  EXPECT_EQ(stopped_cycles, 1);
  advance(milliseconds(17999));
  EXPECT_EQ(stopped_cycles, 1);
  advance(milliseconds(1));
  EXPECT_EQ(stopped_cycles, 2);
  EXPECT_EQ(cycles_, (std::vector<uint64_t>{0, 1}));
  advance(milliseconds(18000));
  EXPECT_EQ(stopped_cycles, 3);
  EXPECT_EQ(mediators_run, 0);
}

TEST_F(StartAllTest, LanListenerRunsBesideTheCyclesOnlyWhenInstalled) {
  for (const bool installed : {true, false}) {
    SCOPED_TRACE(installed ? "installed" : "not installed");
    io_.restart();
    env_.installed = [installed] { return installed; };
    env_.lan.port = free_udp_port();
    env_.lan.device = [] { return lan::DeviceInfo{"123456789", "alice", "host", "Mac OS"}; };
    env_.lan.get_mac = [](const asio::ip::address&) { return std::string("0a:00:00:00:00:01"); };
    env_.lan.enabled = [] { return true; };
    auto done = start_one_empty_cycle();
    EXPECT_EQ(pong_from(env_.lan.port), installed);
    EXPECT_EQ(udp_port_free(env_.lan.port), !installed);
    advance(milliseconds(18000));
    ASSERT_TRUE(done.done());
    EXPECT_TRUE(udp_port_free(env_.lan.port)) << "the listener is stopped and joined with start_all";
  }
}

TEST_F(StartAllTest, DirectServerRunsBesideTheCyclesAndEndsWithThem) {
  env_.installed = [] { return false; };
  const uint16_t port = [] {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return a.local_endpoint().port();
  }();
  std::vector<uint16_t> listening;
  DirectServerEnv direct;
  direct.timers = &mt_.timers;
  direct.get_option = [port](std::string_view k) {
    if (k == "direct-server") return std::string("Y");
    if (k == "direct-access-port") return std::to_string(port);
    return std::string();
  };
  direct.on_listening = [&](uint16_t p) { listening.push_back(p); };
  env_.direct = direct;
  auto done = start_one_empty_cycle();
  EXPECT_EQ(listening, (std::vector<uint16_t>{port}));
  EXPECT_EQ(cycles_, (std::vector<uint64_t>{0}));
  advance(milliseconds(18000));
  ASSERT_TRUE(done.done());
  // The wildcard it listened on is free again: [::], or 0.0.0.0 where
  // another process held [::] on the port.
  asio::io_context io;
  auto bind_any = [&](const asio::ip::tcp& family, const asio::ip::address& any) {
    boost::system::error_code ec;
    asio::ip::tcp::acceptor again(io);
    again.open(family, ec);
    if (!ec) again.bind(asio::ip::tcp::endpoint(any, port), ec);
    return ec;
  };
  auto ec = bind_any(asio::ip::tcp::v6(), asio::ip::address_v6::any());
  if (ec) ec = bind_any(asio::ip::tcp::v4(), asio::ip::address_v4::any());
  EXPECT_FALSE(ec) << "the listener closed with start_all: " << ec.message();
}

TEST_F(StartAllTest, OutgoingOnlyStartsNothing) {
  bool started = false;
  env_.outgoing_only = [] { return true; };
  env_.installed = [] { return true; };
  env_.run_mediator = [&](std::string) -> asio::awaitable<kmr_common::Status> {
    started = true;
    co_return kmr_common::ok_status();
  };
  DirectServerEnv direct;
  direct.timers = &mt_.timers;
  direct.get_option = [](std::string_view k) { return std::string(k == "direct-server" ? "Y" : ""); };
  direct.on_listening = [&](uint16_t) { started = true; };
  env_.direct = direct;
  auto done = start_one_empty_cycle();
  EXPECT_TRUE(done.done());
  EXPECT_TRUE(cycles_.empty());
  EXPECT_FALSE(started);
}

}  // namespace
}  // namespace marivolte::rendezvous_mediator
