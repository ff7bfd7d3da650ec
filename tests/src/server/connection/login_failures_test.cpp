#include "server/connection/login_failures.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace marivolte::server::connection {
namespace {

namespace ip = boost::asio::ip;
using V = FailureCheck::Verdict;
using kmr_common::config::ManualClock;
using namespace std::chrono_literals;

struct Throttle : ::testing::Test {
  ManualClock clock;
  LoginFailures f{clock};
  FailureKeys v4 = failure_keys(ip::make_address("198.51.100.4"));

  // One checked attempt with its outcome; the verdict of the check.
  FailureCheck attempt(const FailureKeys& k, bool success, FailureClass c = FailureClass::kPassword) {
    auto r = f.check(c, k, true);
    if (r.allowed()) f.report(c, k, r, success);
    return r;
  }
};

TEST(FailureKeysTest, AddressOnlyAndPrefixes) {
  EXPECT_EQ(failure_keys(ip::make_address("::ffff:198.51.100.4")).address, "198.51.100.4");
  EXPECT_FALSE(failure_keys(ip::make_address("::ffff:198.51.100.4")).prefixes);
  auto k = failure_keys(ip::make_address("2001:db8:1:2:3::4"));
  EXPECT_EQ(k.address, "2001:db8:1:2:3::4");
  ASSERT_TRUE(k.prefixes);
  EXPECT_EQ(*k.prefixes, (std::array<std::string, 3>{"2001:db8:1:2::/64", "2001:db8:1::/56", "2001:db8:1::/48"}));
  auto z = ipv6_prefix_keys("fe80::1%en0");
  ASSERT_TRUE(z);
  EXPECT_EQ((*z)[0], "fe80::/64");
  EXPECT_FALSE(ipv6_prefix_keys("10.0.0.1"));
}

TEST_F(Throttle, EighthAttemptInAMinuteWaitsForTheNextMinute) {
  // The manual clock starts on a whole minute.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(attempt(v4, false).allowed()) << i;
  auto r = attempt(v4, false);
  EXPECT_EQ(r.verdict, V::kTryLater);
  EXPECT_EQ(r.text(), "Please try 1 minute later");
  EXPECT_EQ(r.alarm_type, 2);
  clock.advance(60s);
  EXPECT_TRUE(attempt(v4, false).allowed());
}

TEST_F(Throttle, ParallelChecksReserveTheirAttempt) {
  std::vector<FailureCheck> checks;
  for (int i = 0; i < 8; ++i) checks.push_back(f.check(FailureClass::kPassword, v4, true));
  int allowed = 0;
  for (auto& c : checks) allowed += c.allowed();
  EXPECT_EQ(allowed, 7);
  for (auto& c : checks) {
    if (c.allowed()) f.report(FailureClass::kPassword, v4, c, false);
  }
  EXPECT_EQ(f.entry(FailureClass::kPassword, v4.address)->total, 7);
}

TEST_F(Throttle, ThirtyOneFailuresRefuseForGoodAndSuccessClearsOnlyItsTable) {
  for (int i = 0; i < 31; ++i) {
    EXPECT_TRUE(attempt(v4, false).allowed()) << i;
    if (i % 6 == 5) clock.advance(60s);
  }
  auto r = f.check(FailureClass::kPassword, v4, true);
  EXPECT_EQ(r.verdict, V::kTooManyAttempts);
  EXPECT_EQ(r.text(), "Too many wrong attempts");
  EXPECT_EQ(r.alarm_type, 1);

  attempt(v4, false, FailureClass::kTwoFactor);
  FailureKeys other = failure_keys(ip::make_address("198.51.100.5"));
  attempt(other, false);
  attempt(other, true);
  EXPECT_FALSE(f.entry(FailureClass::kPassword, other.address));
  EXPECT_TRUE(f.entry(FailureClass::kPassword, v4.address));
  EXPECT_TRUE(f.entry(FailureClass::kTwoFactor, v4.address));
}

TEST_F(Throttle, SixtyOneFailuresInASlash64RefuseTheWholeNetwork) {
  for (int i = 0; i < 61; ++i) {
    auto k = failure_keys(ip::make_address("2001:db8:1:2::" + std::to_string(i + 1)));
    EXPECT_TRUE(attempt(k, false).allowed()) << i;
  }
  auto r = f.check(FailureClass::kPassword, failure_keys(ip::make_address("2001:db8:1:2::ffff")), true);
  EXPECT_EQ(r.verdict, V::kTooManyForPrefix);
  EXPECT_EQ(r.text(), "Too many wrong attempts for IPv6 prefix /64");
  EXPECT_EQ(r.alarm_type, 6);
  // Another /64 of the same /56 is still checked.
  EXPECT_TRUE(f.check(FailureClass::kPassword, failure_keys(ip::make_address("2001:db8:1:3::1")), true).allowed());
}

TEST_F(Throttle, RecordsGoAnHourAfterTheirLastFailure) {
  for (int i = 0; i < 31; ++i) {
    attempt(v4, false);
    clock.advance(60s);
  }
  // The last failure was a minute ago.
  EXPECT_FALSE(f.check(FailureClass::kPassword, v4, true).allowed());
  clock.advance(58min);
  EXPECT_FALSE(f.check(FailureClass::kPassword, v4, true).allowed());
  clock.advance(1min);
  EXPECT_TRUE(f.check(FailureClass::kPassword, v4, false).allowed());
}

TEST_F(Throttle, RefusalAlarmsOncePerAddressAndMinute) {
  for (int i = 0; i < 7; ++i) attempt(v4, false);
  EXPECT_TRUE(f.check(FailureClass::kPassword, v4, true).raise_alarm);
  EXPECT_FALSE(f.check(FailureClass::kPassword, v4, true).raise_alarm);
  clock.advance(60s);
  for (int i = 0; i < 7; ++i) attempt(v4, false);
  EXPECT_TRUE(f.check(FailureClass::kPassword, v4, true).raise_alarm);
}

TEST_F(Throttle, IdWhitelistRecordsExpireAfterTenMinutes) {
  auto k6 = failure_keys(ip::make_address("2001:db8::9"));
  auto r = f.check(FailureClass::kIdWhitelist, k6, false);
  ASSERT_TRUE(r.allowed());
  f.report(FailureClass::kIdWhitelist, k6, r, false);
  EXPECT_TRUE(f.entry(FailureClass::kIdWhitelist, "2001:db8::/48"));
  clock.advance(9min);
  f.expire(FailureClass::kIdWhitelist, k6, LoginFailures::kIdWhitelistLifetimeMinutes);
  EXPECT_TRUE(f.entry(FailureClass::kIdWhitelist, k6.address));
  clock.advance(1min);
  f.expire(FailureClass::kIdWhitelist, k6, LoginFailures::kIdWhitelistLifetimeMinutes);
  EXPECT_FALSE(f.entry(FailureClass::kIdWhitelist, k6.address));
  EXPECT_FALSE(f.entry(FailureClass::kIdWhitelist, "2001:db8::/64"));
}

TEST_F(Throttle, IdWhitelistStep) {
  using K = IdWhitelistVerdict::Kind;
  auto k6 = failure_keys(ip::make_address("2001:db8:1:2::5"));
  // Commas and blanks only: no list, no table touched.
  EXPECT_TRUE(check_id_whitelist(f, k6, " , ,", "999").allowed());
  EXPECT_FALSE(f.entry(FailureClass::kIdWhitelist, k6.address));
  EXPECT_TRUE(check_id_whitelist(f, k6, "123*", "12345@srv").allowed());
  auto v = check_id_whitelist(f, k6, "123*", "999");
  EXPECT_EQ(v.kind, K::kBlocked);
  EXPECT_EQ(v.text(), "Your ID is blocked by the peer");
  for (const auto& key : {k6.address, (*k6.prefixes)[0], (*k6.prefixes)[1], (*k6.prefixes)[2]}) {
    EXPECT_EQ(f.entry(FailureClass::kIdWhitelist, key)->total, 1) << key;
  }
  EXPECT_FALSE(f.entry(FailureClass::kPassword, k6.address));
  // Seven refusals in a minute: the eighth is throttled before the match.
  for (int i = 0; i < 6; ++i) check_id_whitelist(f, k6, "123*", "999");
  v = check_id_whitelist(f, k6, "123*", "12345");
  EXPECT_EQ(v.kind, K::kThrottled);
  EXPECT_EQ(v.text(), "Please try 1 minute later");
  // A refusal exactly ten minutes old goes before the check.
  clock.advance(10min);
  EXPECT_TRUE(check_id_whitelist(f, k6, "123*", "12345").allowed());
  EXPECT_FALSE(f.entry(FailureClass::kIdWhitelist, k6.address));
}

}  // namespace
}  // namespace marivolte::server::connection
