// The connect chain's rules, case by case.
#include <gtest/gtest.h>

#include "client/reach.hpp"
#include "kmr_common/config/local_config.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::client {
namespace {

TEST(ReachRules, DirectAddressesAndPeerIds) {
  const struct {
    std::string peer;
    std::optional<std::string> target;
  } cases[] = {
      {"192.168.1.5", "192.168.1.5:21118"},
      {"192.168.1.5:30000", "192.168.1.5:30000"},
      {"host.example.com:4000", "host.example.com:4000"},
      {"HOST.Example.com:4000", "HOST.Example.com:4000"},
      {"fe80::1", "[fe80::1]:21118"},
      {"[fe80::1]:30000", "[fe80::1]:30000"},
      {"123456789", std::nullopt},
      {"host.example.com", std::nullopt},  // a host needs its port
      {"256.1.1.1", std::nullopt},
      {"", std::nullopt},
      // Peer ids from outside of 20-30 KB: refused at once, never matched.
      {std::string(30 * 1024, 'a'), std::nullopt},
      {std::string(20 * 1024, '1') + ".ab:1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(direct_address_target(c.peer), c.target) << c.peer;
}

TEST(ReachRules, RendezvousHost) {
  const std::string builtin = std::string(kmr_common::config::kDefaultRendezvousServer) + ":21116";
  EXPECT_EQ(rendezvous_host("public"), builtin);
  EXPECT_EQ(rendezvous_host("Public"), "Public:21116");
  EXPECT_EQ(rendezvous_host("rz.test:30000"), "rz.test:30000");
}

TEST(ReachRules, RelayFallbackDelay) {
  const struct {
    const char* text;
    uint64_t ms;
  } cases[] = {{"1.25", 1250}, {" 3 ", 3000}, {"0", 2500},   {"-1", 2500},  {"abc", 2500}, {"", 2500},
               {"inf", 2500},  {"nan", 2500}, {"0.0005", 1}, {"2x", 2500}, {"1e300", 2500}};
  for (const auto& c : cases) EXPECT_EQ(parse_relay_fallback_delay(c.text), c.ms) << '"' << c.text << '"';
}

TEST(ReachRules, DirectTimeout) {
  const struct {
    DirectTimeoutInputs in;
    int32_t own_nat;
    uint64_t t;
  } cases[] = {
      {{true, 1, true, 1, 5000}, 1, 1000},      // local peer
      {{false, 2, true, 0, 5000}, 0, 1000},     // symmetric peer
      {{false, 1, true, 0, 120}, 1, 18000},     // NAT 1/1, never failed
      {{false, 1, true, 1, 120}, 1, 1000},      // 720 raised
      {{false, 1, true, 1, 400}, 1, 2400},
      {{false, 1, true, 1, 0}, 1, 1000},        // 0 falls to rule 5, then raised
      {{false, 1, true, 0, 400}, 2, 1000},      // own NAT symmetric
      {{false, 1, true, 0, 400}, 0, 2400},      // own NAT unknown: 6 x
      {{false, 0, true, 0, 250}, 0, 1500},
      {{false, 0, true, 1, 250}, 0, 1000},      // 750 raised
      {{false, 0, false, 0, 250}, 0, 18000},    // nothing to fall back to
  };
  for (const auto& c : cases) {
    EXPECT_EQ(direct_timeout_ms(c.in, c.own_nat), c.t)
        << c.in.is_local << " " << c.in.peer_nat_type << " " << c.in.has_relay_server << " " << c.in.direct_failures
        << " " << c.in.punch_ms << " own " << c.own_nat;
  }
  EXPECT_TRUE(direct_timeout_needs_own_nat({false, 1, true, 0, 0}));
  EXPECT_FALSE(direct_timeout_needs_own_nat({false, 1, false, 0, 0}));
  EXPECT_FALSE(direct_timeout_needs_own_nat({true, 1, true, 0, 0}));
}

TEST(ReachRules, UdpPortWaitAndErrorTextAndDirectFailures) {
  EXPECT_EQ(udp_port_wait_budget_ms(80), 400u);
  EXPECT_EQ(udp_port_wait_budget_ms(99), 400u);
  EXPECT_EQ(udp_port_wait_budget_ms(600), 300u);
  EXPECT_EQ(start_error_text("Failed to connect to relay server"), "Failed to connect to relay server: Please try later");
  EXPECT_EQ(start_error_text("Key mismatch"), "Key mismatch");
  EXPECT_EQ(start_error_text("failed"), "failed");
  EXPECT_EQ(direct_failures_update(false, 0), std::optional<int32_t>(1));
  EXPECT_EQ(direct_failures_update(true, 1), std::optional<int32_t>(0));
  EXPECT_EQ(direct_failures_update(false, 1), std::nullopt);
  EXPECT_EQ(direct_failures_update(true, 0), std::nullopt);
}

class TcpPunchOption : public testing::LinkFixture {};

TEST_F(TcpPunchOption, TcpPunchingIsTheLastResort) {
  using kmr_common::config::LocalConfig;
  const struct {
    const char *tcp, *udp, *ipv6, *webrtc;
    bool enabled;
  } cases[] = {
      {"", "", "", "", true},      {"N", "", "", "", false},     {"N", "N", "N", "", false},
      {"N", "N", "N", "N", true},  {"Y", "Y", "Y", "Y", true},
  };
  for (const auto& c : cases) {
    LocalConfig::set_option("enable-tcp-punch", c.tcp);
    LocalConfig::set_option("enable-udp-punch", c.udp);
    LocalConfig::set_option("enable-ipv6-punch", c.ipv6);
    LocalConfig::set_option("enable-webrtc", c.webrtc);
    EXPECT_EQ(is_tcp_punch_enabled(), c.enabled) << c.tcp << c.udp << c.ipv6 << c.webrtc;
  }
}

}  // namespace
}  // namespace marivolte::client
