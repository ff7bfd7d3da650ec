// The KCP leg against the controlled side's own KCP acceptance on loopback:
// the punch, the connection, sealed Messages over it, and the SYN schedule
// and time-out on hand-moved clocks against a peer that never answers KCP.
#include "client/kcp_leg.hpp"

#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "kcp-sys/packet_def.hpp"
#include "rendezvous_link/ipv6_punch.hpp"
#include "rendezvous_mediator/kcp_accept.hpp"
#include "tests/kcp-sys/manual_timer_clock.hpp"
#include "tests/kmr_common/transport/test_io.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"
#include "tests/src/rendezvous_mediator/kcp_peer.hpp"

namespace marivolte::client {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using kmr_common::Bytes;
using kmr_common::SocketAddr;
using kmr_common::testing::run_until;
using kmr_common::testing::start;
namespace kt = rendezvous_mediator::kcp_testing;

class KcpLegTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    ours_ = loopback_socket();
    theirs_ = loopback_socket();
    env_.timers = &time_.timers;
    env_.clock = &time_.clock;
    env_.kcp_clock = kcp_clock_;
  }
  void TearDown() override {
    kcp_clock_->clear();
    LinkFixture::TearDown();
  }
  std::shared_ptr<udp::socket> loopback_socket() {
    return std::make_shared<udp::socket>(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  }
  static SocketAddr addr_of(const udp::socket& s) { return SocketAddr::from(s.local_endpoint()); }

  testing::ManualTime time_;
  std::shared_ptr<kcp_sys::testing::ManualTimerClock> kcp_clock_ =
      std::make_shared<kcp_sys::testing::ManualTimerClock>();
  KcpLegEnv env_;
  std::shared_ptr<udp::socket> ours_, theirs_;
};

TEST_F(KcpLegTest, ConnectsToTheControlledSideAndCarriesSealedMessages) {
  kt::FakeAcceptor acceptor;
  acceptor.exchange = true;
  rendezvous_mediator::KcpAcceptEnv peer_env;
  peer_env.acceptor = &acceptor;
  peer_env.timers = &time_.timers;
  peer_env.clock = &time_.clock;
  peer_env.kcp_clock = kcp_clock_;
  auto served = start(io_, rendezvous_mediator::kcp_accept(theirs_, addr_of(*ours_), {}, std::nullopt, peer_env));
  auto leg = start(io_, connect_kcp(ours_, addr_of(*theirs_), 3000, env_));
  ASSERT_TRUE(run_until(io_, [&] { return leg.done(); }));
  ASSERT_TRUE(leg.value().ok()) << leg.value().error();

  KcpLeg& l = *leg.value();
  ASSERT_TRUE(l.stream.set_key_for_version(kt::session_key(), true, kt::transcript()).ok());
  auto reply = start(io_, [](kmr_common::Stream& s) -> asio::awaitable<kmr_common::Result<int64_t>> {
    auto sent = co_await s.send(kt::delay_message(41, true));
    if (!sent.ok()) co_return sent.error_value();
    auto frame = co_await s.next();
    if (!frame.ok()) co_return frame.error_value();
    if (!frame->has_value()) co_return kmr_common::make_error("end of stream");
    auto m = kmr::Message::parse_from_bytes(**frame);
    if (!m.ok()) co_return m.error_value();
    co_return m->test_delay().time;
  }(l.stream));
  ASSERT_TRUE(run_until(io_, [&] { return reply.done(); }));
  ASSERT_TRUE(reply.value().ok()) << reply.value().error();
  EXPECT_EQ(*reply.value(), 42);

  // Dropping the stream while the connection is kept closes it gracefully:
  // the controlled side's connection ends.
  { kmr_common::Stream gone = std::move(l.stream); }
  ASSERT_TRUE(run_until(io_, [&] { return served.done(); }));
  leg.value() = kmr_common::make_error("dropped");
  ASSERT_EQ(acceptor.calls.size(), 1u);
  EXPECT_EQ(acceptor.calls[0].got_time, 41);
  EXPECT_EQ(acceptor.calls[0].peer, addr_of(*ours_));
}

// The peer confirms the punch (its own data required, as the controlled side
// does) and then stays silent: SYNs go out at 0, 250, 625, ~1187, ~2031 ms.
TEST_F(KcpLegTest, UnansweredConnectRepeatsTheSynUntilTheTimeOut) {
  struct Case {
    uint64_t timeout_ms;
    size_t syns;
  };
  for (const Case c : {Case{1000, 3}, Case{3000, 5}}) {
    SCOPED_TRACE(c.timeout_ms);
    ours_ = loopback_socket();
    theirs_ = loopback_socket();
    theirs_->connect(ours_->local_endpoint());
    auto punched = start(io_, rendezvous_link::udp_punch(theirs_, true, protocol::system_random(), time_.timers,
                                                         time_.clock));
    auto leg = start(io_, connect_kcp(ours_, addr_of(*theirs_), c.timeout_ms, env_));
    ASSERT_TRUE(run_until(io_, [&] { return punched.done(); }));
    ASSERT_TRUE(punched.value().ok()) << punched.value().error();
    ASSERT_TRUE(punched.value()->has_value()) << "the first SYN ends the peer's punch";

    size_t syns = 0;
    auto count = [&](const Bytes& d) {
      if (d.size() >= kcp_sys::kPacketHeaderLen && d.data()[12] == kcp_sys::flags::SYN) ++syns;
    };
    count(**punched.value());
    kcp_clock_->run_for(io_, std::chrono::milliseconds(c.timeout_ms));
    ASSERT_TRUE(run_until(io_, [&] { return leg.done(); }));
    ASSERT_FALSE(leg.value().ok());
    EXPECT_EQ(leg.value().error(), "Failed to connect KCP stream: Connect timeout");
    std::array<uint8_t, 1500> buf{};
    boost::system::error_code ec;
    while (theirs_->available(ec) > 0 && !ec) {
      const size_t n = theirs_->receive(asio::buffer(buf), 0, ec);
      if (!ec) count(Bytes(std::vector<uint8_t>(buf.begin(), buf.begin() + n)));
    }
    EXPECT_EQ(syns, c.syns);
    kcp_clock_->clear();
  }
}

TEST_F(KcpLegTest, PeerThatNeverAnswersThePunchFailsWithThePunchErrorAndNoSyn) {
  auto leg = start(io_, connect_kcp(ours_, addr_of(*theirs_), 3000, env_));
  for (int ms = 0; ms <= 3100 && !leg.done(); ms += 10) {
    time_.advance(std::chrono::milliseconds(10));
    io_.restart();
    io_.poll();
  }
  ASSERT_TRUE(leg.done());
  ASSERT_FALSE(leg.value().ok());
  EXPECT_EQ(leg.value().error().rfind("UDP punch is timed out", 0), 0u) << leg.value().error();
  std::array<uint8_t, 1500> buf{};
  boost::system::error_code ec;
  while (theirs_->available(ec) > 0 && !ec) {
    const size_t n = theirs_->receive(asio::buffer(buf), 0, ec);
    EXPECT_EQ(n, rendezvous_link::kPunchDatagramSize) << "only punch probes went out";
  }
}

}  // namespace
}  // namespace marivolte::client
