#include "common/server_addr.hpp"

#include <gtest/gtest.h>

#include "tests/support/refused_utf8.hpp"

namespace marivolte::common {
namespace {

TEST(HostWithPort, AddsThePortOnlyWhenMissing) {
  struct Case { const char* in; const char* out; };
  for (const Case& c : {Case{"fe80::1", "[fe80::1]:21116"}, Case{"[fe80::1]:5", "[fe80::1]:5"},
                        Case{"example.com:9", "example.com:9"}, Case{"example.com", "example.com:21116"},
                        Case{"1.2.3.4", "1.2.3.4:21116"}}) {
    EXPECT_EQ(host_with_port(c.in, 21116), c.out) << c.in;
  }
}

TEST(OffsetPort, MovesAPositivePortAndLeavesEverythingElse) {
  struct Case { const char* in; int off; const char* out; };
  for (const Case& c : {Case{"host:21116", -1, "host:21115"}, Case{"[2001:db8::1]:21116", 2, "[2001:db8::1]:21118"},
                        Case{"host", -1, "host"}, Case{"host:abc", -1, "host:abc"}, Case{"host:0", 5, "host:0"},
                        Case{"2001:db8::1", 1, "2001:db8::1"}, Case{"a:b:c", 1, "a:b:c"},
                        Case{"host:-4", 1, "host:-4"}}) {
    EXPECT_EQ(offset_port(c.in, c.off), c.out) << c.in;
  }
}

TEST(IsIpOrDomainWithPort, Forms) {
  for (const char* yes : {"1.2.3.4", "1.2.3.4:5", "fe80::1", "[fe80::1]:21116", "a.example.com:21116", "EX.COM:1"}) {
    EXPECT_TRUE(is_ip_or_domain_with_port(yes)) << yes;
  }
  for (const std::string& no : {std::string("example.com"), std::string("256.1.1.1"), std::string("[fe80::1]"),
                                 std::string("localhost:5"), std::string("a.b:123456"), std::string(),
                                 // usernames and peer ids from outside, 30 KB and 1 MB
                                 std::string(30 * 1024, 'a') + ".example.com:1", std::string(1 << 20, '1')}) {
    EXPECT_FALSE(is_ip_or_domain_with_port(no)) << no.substr(0, 40);
  }
}

TEST(CheckPeerRecord, RefusesUnsafeNames) {
  EXPECT_TRUE(check_peer_record("my-computer"));
  EXPECT_TRUE(check_peer_record("Rechner-Müller"));
  EXPECT_TRUE(check_peer_record(std::string(253, 'a')));
  for (const std::string& bad : {std::string(), std::string(254, 'a'), std::string("a b"), std::string("a/b"),
                                 std::string("a\tb"), std::string("a\xC2\xA0" "b"), std::string("a\xE3\x80\x80" "b"),
                                 std::string("a|b"), std::string("x\"y"), std::string("\xFF\xFE")}) {
    EXPECT_FALSE(check_peer_record(bad)) << bad;
  }
  for (const auto& r : tests::refused_utf8()) EXPECT_FALSE(check_peer_record("a" + r.bytes + "b")) << r.what;
}

TEST(ChooseRendezvousServer, FromIpcAnswerAndFallback) {
  auto a = choose_rendezvous_server(std::string("a:21116,b,a:21116"), "", {});
  EXPECT_EQ(a, (RendezvousChoice{"a:21116", {"b:21116"}, true}));
  auto b = choose_rendezvous_server(std::string("c:21116,b"), "", {});
  EXPECT_EQ(b, (RendezvousChoice{"b:21116", {}, false}));
  auto c = choose_rendezvous_server(std::nullopt, "x:21116", {"x", "y"});
  EXPECT_EQ(c, (RendezvousChoice{"x:21116", {"y:21116"}, true}));
  auto d = choose_rendezvous_server(std::string("only:1"), "", {});
  EXPECT_EQ(d, (RendezvousChoice{"only:1", {}, false}));
}

TEST(GetServerKey, EmptyKeyGivesTheBuiltInKey) {
  EXPECT_EQ(get_server_key(false, [] { return std::optional<std::string>(""); }), kBuiltinRendezvousKey);
  EXPECT_EQ(get_server_key(false, [] { return std::optional<std::string>(); }), kBuiltinRendezvousKey);
  EXPECT_EQ(get_server_key(false, [] { return std::optional<std::string>("K"); }), "K");
}

}  // namespace
}  // namespace marivolte::common
