// The mediator's pure rules: host prefix, relay server choice, address
// normalisation, the UDP registration schedule, punch places, repeat guard,
// offered relays and the direct server's port.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "rendezvous_mediator/direct_server.hpp"
#include "rendezvous_mediator/mediator.hpp"
#include "rendezvous_mediator/registration.hpp"

namespace marivolte::rendezvous_mediator {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
const SteadyTime t0 = SteadyTime{} + std::chrono::hours(1);

TEST(MediatorRecord, HostPrefixAndRelayServer) {
  struct Case {
    const char* host;
    const char* prefix;
  };
  for (const Case& c : std::vector<Case>{{"rs.example.com:21116", "rs"},
                                         {"192.0.2.7:21116", "192.0.2.7:21116"},
                                         {"localhost:21116", "localhost:21116"},
                                         {"-12.example.com:21116", "-12.example.com:21116"}}) {
    EXPECT_EQ(host_prefix(c.host), c.prefix) << c.host;
  }
  EXPECT_EQ(get_relay_server("relay.test", "proposed:1", "rs.test:21116"), "relay.test");
  EXPECT_EQ(get_relay_server("", "proposed:1", "rs.test:21116"), "proposed:1");
  EXPECT_EQ(get_relay_server("", "", "rs.test:21116"), "rs.test:21117");
}

TEST(MediatorRecord, MappedAddressesCountAsTheirIpv4) {
  auto mapped = kmr_common::SocketAddr::parse("[::ffff:192.0.2.7]:5000");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(normalize_addr(*mapped), *kmr_common::SocketAddr::parse("192.0.2.7:5000"));
  RepeatGuard g;
  EXPECT_FALSE(g.is_repeat(*kmr_common::SocketAddr::parse("192.0.2.7:5000"), t0));
  EXPECT_TRUE(g.is_repeat(*mapped, t0 + milliseconds(50)));
}

TEST(RepeatGuard, FiftyMillisecondsApartIsARepeatAHundredFiftyIsNot) {
  RepeatGuard g;
  const auto a = *kmr_common::SocketAddr::parse("192.0.2.7:5000");
  const auto b = *kmr_common::SocketAddr::parse("192.0.2.8:5000");
  EXPECT_FALSE(g.is_repeat(a, t0));
  EXPECT_TRUE(g.is_repeat(a, t0 + milliseconds(50)));
  EXPECT_FALSE(g.is_repeat(a, t0 + milliseconds(200)));
  EXPECT_FALSE(g.is_repeat(b, t0 + milliseconds(210)));
}

TEST(PunchPlaces, The33rdIsDeclinedAndAReleasedPlaceIsFreeAgain) {
  PunchCounter c;
  std::vector<PunchPlace> held;
  for (int i = 0; i < 32; ++i) {
    auto p = PunchPlace::take(c);
    ASSERT_TRUE(p);
    held.push_back(std::move(*p));
  }
  EXPECT_FALSE(PunchPlace::take(c));
  held.front().release();
  held.front().release();  // once only
  EXPECT_EQ(c.in_flight(), 31u);
  EXPECT_TRUE(PunchPlace::take(c));  // given back at the end of the statement
  held.clear();
  EXPECT_EQ(c.in_flight(), 0u);
}

TEST(OfferedRelays, LifetimeCapacityAndDefaultPort) {
  OfferedRelayList l;
  l.remember("relay.test:21117", t0);
  EXPECT_TRUE(l.offered("relay.test", t0 + seconds(599)));
  EXPECT_FALSE(l.offered("relay.test", t0 + seconds(601)));
  OfferedRelayList full;
  for (int i = 0; i < 33; ++i) full.remember("r" + std::to_string(i) + ".test", t0 + seconds(i));
  EXPECT_FALSE(full.offered("r0.test", t0 + seconds(40)));
  EXPECT_TRUE(full.offered("r1.test", t0 + seconds(40)));
}

TEST(OfferedRelays, RelayRequestGuard) {
  OfferedRelayList l;
  l.remember("relay.test", t0);
  auto req = [](std::string uuid, std::string server) {
    kmr::RequestRelay r;
    r.uuid = std::move(uuid);
    r.relay_server = std::move(server);
    return r;
  };
  EXPECT_TRUE(l.check_relay_request(req(std::string(128, 'a'), "relay.test"), "", t0).ok());
  EXPECT_FALSE(l.check_relay_request(req(std::string(129, 'a'), "relay.test"), "", t0).ok());
  EXPECT_FALSE(l.check_relay_request(req("", "relay.test"), "", t0).ok());
  EXPECT_FALSE(l.check_relay_request(req("a.b", "relay.test"), "", t0).ok());
  auto other = l.check_relay_request(req("u-1", "evil.test"), "", t0);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error(), "relay server evil.test:21117 was not offered by this peer");
  EXPECT_TRUE(l.check_relay_request(req("u-1", "own.test"), "own.test:21117", t0).ok());
}

// Registrations without any answer, one tick per second.
struct Trace {
  std::vector<int> sends;
  std::vector<std::pair<int, int64_t>> latencies;
  std::vector<int> rebuilds;
};
Trace run_silent(int seconds_total, bool custom) {
  UdpSchedule s(t0);
  Trace tr;
  for (int t = 0; t <= seconds_total; ++t) {
    auto tick = s.on_tick(t0 + seconds(t), custom);
    if (tick.send) tr.sends.push_back(t);
    if (tick.latency) tr.latencies.emplace_back(t, *tick.latency);
    if (tick.rebuild) tr.rebuilds.push_back(t);
  }
  return tr;
}

TEST(UdpSchedule, BacksOffWithoutAnswersAndRebuildsAfterAMinute) {
  auto tr = run_silent(64, false);
  EXPECT_EQ(tr.sends, (std::vector<int>{0, 3, 9, 18, 30, 45, 63}));
  ASSERT_GE(tr.latencies.size(), 3u);
  EXPECT_EQ(tr.latencies[0], (std::pair<int, int64_t>{9, 0}));   // second miss
  EXPECT_EQ(tr.latencies[1], (std::pair<int, int64_t>{18, 0}));  // third
  EXPECT_EQ(tr.latencies[2], (std::pair<int, int64_t>{30, -1}));  // fourth: offline
  EXPECT_EQ(tr.rebuilds, (std::vector<int>{63}));
}

TEST(UdpSchedule, CustomServerRegistersEveryThreeSeconds) {
  auto tr = run_silent(15, true);
  EXPECT_EQ(tr.sends, (std::vector<int>{0, 3, 6, 9, 12, 15}));
}

TEST(UdpSchedule, AnAnswerResetsAndTheNextRegistrationIsFifteenSecondsLater) {
  UdpSchedule s(t0);
  ASSERT_TRUE(s.on_tick(t0, false).send);
  auto l = s.on_answer(t0 + milliseconds(20));
  ASSERT_TRUE(l);
  EXPECT_EQ(*l, 20000);
  for (int t = 1; t < 15; ++t) EXPECT_FALSE(s.on_tick(t0 + seconds(t), false).send) << t;
  EXPECT_TRUE(s.on_tick(t0 + milliseconds(15020), false).send);
  // 1.5 s late: the figure is dropped, the miss count is still reset.
  EXPECT_FALSE(s.on_answer(t0 + milliseconds(16520)));
  EXPECT_EQ(s.misses(), 0);
}

// A test's server waits its own interval after an answer, and only that.
TEST(UdpSchedule, AShorterIntervalIsWaitedAfterAnAnswer) {
  UdpSchedule s(t0, 1000);
  ASSERT_TRUE(s.on_tick(t0, false).send);
  (void)s.on_answer(t0 + milliseconds(20));
  EXPECT_FALSE(s.on_tick(t0 + milliseconds(1019), false).send);
  EXPECT_TRUE(s.on_tick(t0 + milliseconds(1020), false).send);
}

TEST(TcpRegistration, KeyPause) {
  EXPECT_TRUE(tcp_should_register_pk(false, std::nullopt));
  EXPECT_FALSE(tcp_should_register_pk(false, 14999));
  EXPECT_FALSE(tcp_should_register_pk(true, std::nullopt));
  EXPECT_TRUE(tcp_should_register_pk(false, 15000));
  EXPECT_TRUE(tcp_should_register_pk(false, 1000, 1000));
  EXPECT_FALSE(tcp_should_register_pk(false, 999, 1000));
}

TEST(RegistrationShared, OneMediatorOwnsAMismatchAndDeploymentPausesKeys) {
  RegistrationShared s;
  EXPECT_TRUE(s.claim_mismatch("a:21116"));
  EXPECT_FALSE(s.claim_mismatch("b:21116"));
  EXPECT_FALSE(s.may_register("b:21116"));
  EXPECT_TRUE(s.may_register("a:21116"));
  s.clear_mismatch();
  EXPECT_TRUE(s.may_register("b:21116"));
  EXPECT_TRUE(s.register_pk_allowed(t0, true));
  EXPECT_FALSE(s.register_pk_allowed(t0 + seconds(29), true));
  EXPECT_TRUE(s.register_pk_allowed(t0 + seconds(30), true));
  EXPECT_TRUE(s.register_pk_allowed(t0 + seconds(31), false));
}

TEST(DirectServer, PortOption) {
  struct Case {
    const char* text;
    uint16_t port;
  };
  for (const Case& c : std::vector<Case>{{"", 21118}, {"abc", 21118}, {"0", 21118}, {"-5", 21118}, {"70000", 21118},
                                         {"12345", 12345}, {"12x", 21118}}) {
    EXPECT_EQ(direct_access_port(c.text), c.port) << c.text;
  }
}

}  // namespace
}  // namespace marivolte::rendezvous_mediator
