// The UDP punch confirmation between two loopback sockets, with time moved
// by hand, and public IPv6 discovery against a coturn STUN server on ::1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <boost/asio/ip/udp.hpp>

#include "link_fixture.hpp"
#include "rendezvous_link/ipv6_punch.hpp"
#include "rendezvous_link/low_ttl.hpp"
#include "tests/fakes/stun/stun_server.hpp"
#include "tests/kmr_common/transport/test_io.hpp"

namespace marivolte::rendezvous_link {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using kmr_common::testing::run;
using kmr_common::testing::start;

class PunchTest : public testing::LinkFixture {
 protected:
  void SetUp() override {
    LinkFixture::SetUp();
    const auto lo = asio::ip::make_address("127.0.0.1");
    ours_ = std::make_shared<udp::socket>(io_, udp::endpoint(lo, 0));
    peer_ = std::make_unique<udp::socket>(io_, udp::endpoint(lo, 0));
    ours_->connect(peer_->local_endpoint());
    peer_->connect(ours_->local_endpoint());
    peer_->non_blocking(true);
  }
  // Datagrams the peer has received so far.
  std::vector<std::vector<uint8_t>> drain_peer() {
    std::vector<std::vector<uint8_t>> out;
    std::array<uint8_t, 1500> buf{};
    boost::system::error_code ec;
    for (;;) {
      size_t n = peer_->receive(asio::buffer(buf), 0, ec);
      if (ec) break;
      out.emplace_back(buf.begin(), buf.begin() + n);
    }
    return out;
  }
  // poll() leaves a context that ran out of work stopped; restart first.
  void poll() {
    io_.restart();
    io_.poll();
  }
  void peer_send(std::span<const uint8_t> d) { peer_->send(asio::buffer(d.data(), d.size())); }
  static uint64_t nonce_of(const std::vector<uint8_t>& d) {
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n |= uint64_t{d[4 + i]} << (8 * i);
    return n;
  }

  testing::ManualTime time_;
  protocol::DeterministicRandom rng_{7};
  std::shared_ptr<udp::socket> ours_;
  std::unique_ptr<udp::socket> peer_;
};

TEST_F(PunchTest, SilentPeerGetsProbesOnTheGrowingScheduleThenTimesOut) {
  auto p = start(io_, udp_punch(ours_, false, rng_, time_.timers, time_.clock));
  poll();
  std::vector<int> probe_times;
  for (int ms = 0; ms <= 3000 && !p.done(); ++ms) {
    for (auto& d : drain_peer()) {
      ASSERT_EQ(d.size(), kPunchDatagramSize);
      EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "VTP?");
      probe_times.push_back(ms);
    }
    time_.advance(std::chrono::milliseconds(1));
    poll();
  }
  ASSERT_TRUE(p.done());
  ASSERT_GE(probe_times.size(), 6u);
  // Gaps 20, 30, 45, 67.5, 101.25 ms (whole milliseconds, rounded up), then at most 200.
  EXPECT_EQ(std::vector<int>(probe_times.begin(), probe_times.begin() + 6),
            (std::vector<int>{0, 20, 50, 95, 163, 265}));
  for (size_t i = 7; i < probe_times.size(); ++i) EXPECT_LE(probe_times[i] - probe_times[i - 1], 201);
  ASSERT_FALSE(p.value().ok());
  EXPECT_EQ(p.value().error(), "UDP punch is timed out, " + std::to_string(probe_times.size()) +
                                   " probes sent, 0 probes received, acked: false, 0 recv errors absorbed");
}

TEST_F(PunchTest, AcknowledgementConfirmsUnlessPeerDataIsRequired) {
  for (bool need_data : {false, true}) {
    SCOPED_TRACE(need_data);
    auto p = start(io_, udp_punch(ours_, need_data, rng_, time_.timers, time_.clock));
    poll();
    auto probes = drain_peer();
    ASSERT_EQ(probes.size(), 1u) << "done: " << p.done();
    // The peer's own probe is acknowledged with its nonce.
    peer_send(punch_probe(0x1122334455667788ull));
    // An acknowledgement of another nonce is ignored.
    peer_send(punch_ack(nonce_of(probes[0]) ^ 1));
    peer_send(punch_ack(nonce_of(probes[0])));
    poll();
    auto answers = drain_peer();
    ASSERT_EQ(answers.size(), 1u);
    const auto expected_ack = punch_ack(0x1122334455667788ull);
    EXPECT_EQ(answers[0], std::vector<uint8_t>(expected_ack.begin(), expected_ack.end()));
    if (!need_data) {
      ASSERT_TRUE(p.done());
      ASSERT_TRUE(p.value().ok()) << p.value().error();
      EXPECT_FALSE(p.value()->has_value());
      continue;
    }
    EXPECT_FALSE(p.done());
    // A 12-byte datagram with an unknown first word is peer data.
    const std::array<uint8_t, 12> data{'A', 'B', 'C', 'D', 1, 2, 3, 4, 5, 6, 7, 8};
    peer_send(data);
    poll();
    ASSERT_TRUE(p.done());
    ASSERT_TRUE(p.value().ok());
    ASSERT_TRUE(p.value()->has_value());
    EXPECT_EQ((*p.value())->size(), 12u);
    EXPECT_EQ((*p.value())->view().substr(0, 4), "ABCD");
  }
}

// The device's probes open its own NAT only (a TTL that ends at the next
// hop) until the peer is heard; from then on everything leaves as usual.
TEST_F(PunchTest, WithAFirstTtlProbesStayShortLivedUntilThePeerIsHeard) {
  const int on = 1;
  ASSERT_EQ(::setsockopt(peer_->native_handle(), IPPROTO_IP, IP_RECVTTL, &on, sizeof on), 0);
  // Each datagram the peer got so far, with the TTL it arrived with.
  auto ttls = [&] {
    std::vector<std::pair<std::string, int>> out;
    for (;;) {
      std::array<uint8_t, 1500> buf{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(peer_->native_handle(), &msg, MSG_DONTWAIT);
      if (n < 0) break;
      int ttl = -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
      }
      out.emplace_back(std::string(buf.begin(), buf.begin() + std::min<ssize_t>(n, 4)), ttl);
    }
    return out;
  };
  auto p = start(io_, udp_punch(ours_, true, rng_, time_.timers, time_.clock, kPunchOpenTtl));
  poll();
  time_.advance(std::chrono::milliseconds(20));
  poll();
  EXPECT_EQ(ttls(), (std::vector<std::pair<std::string, int>>{{"VTP?", kPunchOpenTtl}, {"VTP?", kPunchOpenTtl}}));
  peer_send(punch_probe(5));
  poll();
  time_.advance(std::chrono::milliseconds(30));
  poll();
  auto later = ttls();
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].first, "VTP!");
  EXPECT_EQ(later[1].first, "VTP?");
  for (const auto& [what, ttl] : later) EXPECT_GT(ttl, kPunchOpenTtl) << what;
  const std::array<uint8_t, 5> data{9, 9, 9, 9, 9};
  peer_send(data);
  poll();
  ASSERT_TRUE(p.done());
  EXPECT_TRUE(p.value().ok());
}

TEST_F(PunchTest, StaleDatagramsAreDroppedFirst) {
  const std::array<uint8_t, 3> stale{1, 2, 3};
  peer_send(stale);
  auto p = start(io_, udp_punch(ours_, false, rng_, time_.timers, time_.clock));
  poll();
  EXPECT_FALSE(p.done()) << "the stale datagram was taken for peer data";
  const std::array<uint8_t, 5> fresh{9, 9, 9, 9, 9};
  peer_send(fresh);
  poll();
  ASSERT_TRUE(p.done());
  ASSERT_TRUE(p.value().ok());
  ASSERT_TRUE(p.value()->has_value());
  EXPECT_EQ((*p.value())->size(), 5u);
}

TEST(Ipv6Address, GlobalUnicastIs2000Slash3) {
  for (auto [text, global] : std::vector<std::pair<const char*, bool>>{
           {"2001:db8::1", true}, {"3fff::1", true}, {"fd00::1", false}, {"fe80::1", false},
           {"::1", false}, {"::", false}, {"ff02::1", false}, {"127.0.0.1", false}}) {
    EXPECT_EQ(is_global_unicast_v6(asio::ip::make_address(text)), global) << text;
  }
}

class StunTest : public testing::LinkFixture {};

TEST_F(StunTest, StunOverIpv6StoresTheReflexiveAddressOncePerMinute) {
  boost::system::error_code ec;
  udp::socket probe(io_);
  probe.open(udp::v6(), ec);
  if (!ec) probe.bind(udp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here: " << ec.message();
  probe.close();
  auto stun = veltrano::fakes::StunServer::start("::1");
  ASSERT_TRUE(stun.ok()) << stun.error();
  reset_public_ipv6_state();
  const std::string server = (*stun)->host_port();
  // coturn needs a moment to bind; the query repeats its request every second.
  auto r = run(io_, stun_query_ipv6(server));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->ip, asio::ip::make_address("::1"));

  kmr_common::config::ManualClock clock;
  EXPECT_TRUE(run(io_, test_ipv6_locally({server}, kmr_common::steady_timers(), clock)));
  auto stored = public_ipv6();
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->ip, asio::ip::make_address("::1"));
  EXPECT_EQ(stored->port, 0);
  clock.advance(std::chrono::seconds(59));
  EXPECT_FALSE(run(io_, test_ipv6_locally({server}, kmr_common::steady_timers(), clock)));
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(run(io_, test_ipv6_locally({server}, kmr_common::steady_timers(), clock)));

  auto sock = new_ipv6_udp_socket(io_.get_executor());
  ASSERT_TRUE(sock.has_value());
  EXPECT_EQ(sock->second.ip, asio::ip::make_address("::1"));
  EXPECT_NE(sock->second.port, 0);
  reset_public_ipv6_state();
}

}  // namespace
}  // namespace marivolte::rendezvous_link
