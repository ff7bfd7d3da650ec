// The UDP NAT test against a server socket of the test's own (so that it
// chooses when to answer), on hand-moved time, and once against the fake
// rendezvous server.
#include "client/nat_test.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/log/log.hpp"
#include "kmr_common/rendezvous.hpp"
#include "tests/fakes/rendezvous_server/fake_rendezvous_server.hpp"
#include "tests/kmr_common/transport/test_io.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::client {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using kmr_common::Bytes;
using kmr_common::SocketAddr;
using kmr_common::testing::run_until;
using kmr_common::testing::start;

Bytes nat_response(int32_t port) {
  kmr::RendezvousMessage m;
  m.mut_test_nat_response().port = port;
  return m.write_to_bytes().value();
}

class NatTestTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    kmr_common::log::set_level(kmr_common::log::Level::debug);
    ours_ = socket();
    server_ = socket();
    env_.timers = &time_.timers;
    env_.clock = &time_.clock;
    stop_ = StopSignal::make(io_.get_executor());
  }
  void TearDown() override {
    kmr_common::log::set_level(kmr_common::log::Level::info);
    LinkFixture::TearDown();
  }
  std::shared_ptr<udp::socket> socket() {
    return std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  SocketAddr server_addr() const { return SocketAddr::from(server_->local_endpoint()); }
  kmr_common::testing::Pending<NatTestReport> run_test() {
    return start(io_, run_udp_nat_test(ours_, server_addr(), [this](uint16_t p) { stored_.push_back(p); }, stop_, env_));
  }
  // Requests waiting at the server socket, each a TestNatRequest.
  size_t drain_requests() {
    size_t n = 0;
    std::array<uint8_t, 1500> buf{};
    boost::system::error_code ec;
    while (server_->available(ec) > 0 && !ec) {
      udp::endpoint from;
      const size_t len = server_->receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      auto m = kmr::RendezvousMessage::parse_from_bytes(Bytes(std::vector<uint8_t>(buf.begin(), buf.begin() + len)));
      EXPECT_TRUE(m.ok() && m->has_test_nat_request());
      ++n;
    }
    return n;
  }
  void poll() {
    io_.restart();
    for (int i = 0; i < 20; ++i) io_.poll();
  }
  void answer_from(udp::socket& from, const Bytes& b) { from.send_to(asio::buffer(b.data(), b.size()), ours_->local_endpoint()); }

  kmr_common::log::ScopedCapture logs_;
  testing::ManualTime time_;
  NatTestEnv env_;
  std::shared_ptr<udp::socket> ours_, server_;
  std::shared_ptr<StopSignal> stop_;
  std::vector<uint16_t> stored_;
};

TEST(NatTestInterval, GrowsByHalfTruncatedUpTo200) {
  std::vector<uint64_t> seen{kNatTestFirstIntervalMs};
  while (seen.size() < 9) seen.push_back(next_nat_test_interval(seen.back()));
  EXPECT_EQ(seen, (std::vector<uint64_t>{20, 30, 45, 67, 100, 150, 200, 200, 200}));
}

// Two at once, then 20, 30, 45, 67, 100, 150, 200, 200 ms apart; the stop
// ends the test without a port.
TEST_F(NatTestTest, SilentServerGetsTheGrowingScheduleUntilTheStop) {
  auto test = run_test();
  poll();
  std::vector<uint64_t> arrivals(drain_requests(), 0);
  for (uint64_t ms = 1; ms <= 1012; ++ms) {
    time_.advance(std::chrono::milliseconds(1));
    poll();
    for (size_t n = drain_requests(); n > 0; --n) arrivals.push_back(ms);
  }
  EXPECT_EQ(arrivals, (std::vector<uint64_t>{0, 0, 20, 50, 95, 162, 262, 412, 612, 812, 1012}));
  stop_->fire();
  ASSERT_TRUE(run_until(io_, [&] { return test.done(); }));
  EXPECT_EQ(test.value().port, 0);
  EXPECT_EQ(test.value().packets_sent, 11u);
  EXPECT_TRUE(stored_.empty());
  EXPECT_TRUE(logs_.contains("UDP NAT test received stop signal after 11 packets"));
  EXPECT_TRUE(logs_.contains("port=0, packets_sent=11, success=false"));
  EXPECT_TRUE(ours_->is_open()) << "the attempt keeps using the socket";
}

TEST_F(NatTestTest, AnswerAfterTheThirdPacketStoresThePort) {
  auto test = run_test();
  poll();
  ASSERT_EQ(drain_requests(), 2u);
  time_.advance(std::chrono::milliseconds(20));
  poll();
  ASSERT_EQ(drain_requests(), 1u);
  answer_from(*server_, nat_response(40123));
  ASSERT_TRUE(run_until(io_, [&] { return test.done(); }));
  EXPECT_EQ(test.value().port, 40123);
  EXPECT_EQ(test.value().packets_sent, 3u);
  EXPECT_EQ(stored_, std::vector<uint16_t>{40123});
  EXPECT_TRUE(logs_.contains("port=40123, packets_sent=3, success=true"));
}

// Nothing but a well-formed answer from the server's own address counts; the
// test goes on after each of these.
TEST_F(NatTestTest, SpoofedMalformedAndOutOfRangeAnswersAreIgnored) {
  auto spoof = socket();
  struct Case {
    const char* what;
    bool from_server;
    Bytes datagram;
    const char* logged;
  };
  const Case cases[] = {
      {"spoofed sender", false, nat_response(1111), "UDP NAT test ignores a datagram from 127.0.0.1:"},
      {"garbage", true, Bytes(std::vector<uint8_t>{0xff, 0xff, 0xff}), "Failed to parse UDP NAT test response: "},
      {"port 0", true, nat_response(0), "port 0 out of range"},
      {"port 70000", true, nat_response(70000), "port 70000 out of range"},
      {"negative port", true, nat_response(-5), "port -5 out of range"},
  };
  auto test = run_test();
  poll();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    answer_from(c.from_server ? *server_ : *spoof, c.datagram);
    ASSERT_TRUE(run_until(io_, [&] { return logs_.contains(c.logged); }, std::chrono::seconds(5)));
    EXPECT_FALSE(test.done());
  }
  EXPECT_TRUE(stored_.empty());
  answer_from(*server_, nat_response(50000));
  ASSERT_TRUE(run_until(io_, [&] { return test.done(); }));
  EXPECT_EQ(test.value().port, 50000);
  EXPECT_EQ(stored_, std::vector<uint16_t>{50000});
}

TEST_F(NatTestTest, FakeRendezvousServerAnswersWithTheSeenPort) {
  auto fake = veltrano::fakes::FakeRendezvousServer::start();
  ASSERT_TRUE(fake.ok()) << fake.error();
  auto test = start(io_, run_udp_nat_test(ours_, *SocketAddr::parse((*fake)->address()),
                                          [this](uint16_t p) { stored_.push_back(p); }, stop_, env_));
  ASSERT_TRUE(run_until(io_, [&] { return test.done(); }));
  EXPECT_EQ(test.value().port, ours_->local_endpoint().port());
  EXPECT_EQ(test.value().packets_sent, 2u);
}

// The handle the attempt keeps: calling it or dropping it ends the task.
TEST_F(NatTestTest, StartedTestEndsWhenItsStopIsCalledOrDropped) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    kmr_common::log::ScopedCapture logs;
    auto stop = start_udp_nat_test(ours_, server_addr(), {}, env_);
    poll();
    EXPECT_EQ(drain_requests(), 2u);
    if (drop) {
      stop = nullptr;
    } else {
      stop();
    }
    ASSERT_TRUE(run_until(io_, [&] { return logs.contains("success=false"); }));
    EXPECT_TRUE(logs.contains("UDP NAT test received stop signal after 2 packets"));
  }
}

}  // namespace
}  // namespace marivolte::client
