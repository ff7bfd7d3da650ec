/*
 * Checks how address texts are split, rewritten, resolved and probed. The plain text helpers are
 * compared with tables, while the asynchronous ones are driven to their end by run() on an
 * io_context local to the test. The lookups use literals, localhost and a loopback listener, so no
 * outside name server is needed, and failures are compared by their exact error text.
 */
#include "kmr_common/transport/addr.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "test_io.hpp"

namespace kmr_common {
namespace {

namespace asio = boost::asio;
using testing::run;

// The brackets stay part of the host, and the port must lie between 1 and 65535. An IPv6 address
// without brackets gives no result, as its last colon can't be told from a port separator.
TEST(Addr, SplitHostPort) {
  using P = std::optional<std::pair<std::string, int32_t>>;
  struct Case {
    const char* text;
    P want;
  } cases[] = {
      {"example.test:21116", P({"example.test", 21116})},
      {"[2001:db8::1]:21118", P({"[2001:db8::1]", 21118})},
      {"192.0.2.7:1", P({"192.0.2.7", 1})},
      {"host:65535", P({"host", 65535})},
      {"2001:db8::1", std::nullopt},
      {"host:0", std::nullopt},
      {"host:x", std::nullopt},
      {"a:b:c", std::nullopt},
      {"host", std::nullopt},
      {"host:70000", std::nullopt},  // no port above 65535
      {"host:-1", std::nullopt},
      {"[2001:db8::1]:99999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(split_host_port(c.text), c.want) << c.text;
}

TEST(Addr, Ipv4TargetToDnsName) {
  std::string d(kWildcardDnsDomain);
  EXPECT_EQ(ipv4_target_to_dns_name("192.0.2.7:21116", false), "192.0.2.7." + d + ":21116");
  EXPECT_EQ(ipv4_target_to_dns_name("192.0.2.7", false), "192.0.2.7." + d);
  EXPECT_EQ(ipv4_target_to_dns_name("192.0.2.7:21116", true), "192.0.2.7:21116");
  EXPECT_EQ(ipv4_target_to_dns_name("example.test:21116", false), "example.test:21116");
  EXPECT_EQ(ipv4_target_to_dns_name("[2001:db8::1]:21118", false), "[2001:db8::1]:21118");
  EXPECT_EQ(ipv4_target_to_dns_name("256.0.2.7:1", false), "256.0.2.7:1");
}

TEST(Addr, ResolveTarget) {
  asio::io_context io;
  // An address literal comes back as the address it names, so its text can be compared exactly.
  auto lit = run(io, resolve_target("[::1]:80", 1000));
  ASSERT_TRUE(lit.ok());
  EXPECT_EQ(lit->front().to_string(), "[::1]:80");
  auto local = run(io, lookup_host("localhost:81"));
  ASSERT_TRUE(local.ok()) << local.error();
  EXPECT_TRUE(local->ip.is_loopback());
  EXPECT_EQ(local->port, 81);
  // A missing port and a port out of range give different errors.
  EXPECT_EQ(run(io, resolve_target("localhost", 1000)).error(), "invalid socket address");
  EXPECT_EQ(run(io, resolve_target("localhost:70000", 1000)).error(), "invalid port value");
}

TEST(Addr, LookupIsBoundedByTheTimeOut) {
  asio::io_context io;
  ManualTimers timers;
  // Zero time: the lookup runs on the resolver's thread and cannot be ready
  // at once, so the caller gets the time-out without waiting for it.
  auto r = run(io, lookup_host("localhost:80", 0, timers));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "deadline has elapsed");
}

// An empty string means valid; anything else is the error text. The port may be left out, as the
// first two calls show.
TEST(Addr, TestIfValidServer) {
  asio::io_context io;
  // The proxy question is passed in as a callable, so the test decides it without any stored
  // settings.
  auto no_proxy = [] { return false; };
  auto proxy = [] { return true; };
  EXPECT_EQ(run(io, test_if_valid_server("2001:db8::1", false, no_proxy)), "");
  EXPECT_EQ(run(io, test_if_valid_server("localhost", false, no_proxy)), "");
  EXPECT_EQ(run(io, test_if_valid_server("192.0.2.7:21116", false, no_proxy)), "");
  EXPECT_EQ(run(io, test_if_valid_server("localhost:99999", false, no_proxy)), "invalid port value");
  // With a proxy the name is not resolved here, only checked as a proxy target.
  EXPECT_EQ(run(io, test_if_valid_server("no-such-host.invalid", true, proxy)), "");
  EXPECT_EQ(run(io, test_if_valid_server(std::string(300, 'a'), true, proxy)),
            "Target parse error: Target address is invalid: overlong domain");
  EXPECT_EQ(run(io, test_if_valid_server("a:b:x", true, proxy)),
            "Target parse error: Target address is invalid: invalid address format");
}

TEST(Addr, ProbeTargetAddrReturnsThePeerAddress) {
  asio::io_context io;
  // Port 0 lets the system pick a free one. No accept call is needed, as the system completes
  // connections for a listening socket by itself.
  asio::ip::tcp::acceptor acc(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Read while the acceptor is open, because the second half still needs the number after the
  // close.
  auto port = acc.local_endpoint().port();
  auto r = run(io, probe_target_addr("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->port, port);
  // Nothing listening: falls back to the looked-up address.
  acc.close();
  // The refused connection is not reported as an error: the result is still the address that was
  // probed.
  auto closed = run(io, probe_target_addr("127.0.0.1:" + std::to_string(port)));
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->to_string(), "127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace kmr_common
