/*
 * Sends real datagrams through the kernel to FramedSocket, running each coroutine to its end on
 * the test's own io_context. Ports come from binding port 0 and reading the address back, so no
 * fixed port has to be free. The cases cover message boundaries, port sharing and IPv4 traffic on
 * an IPv6 socket.
 */
#include "kmr_common/transport/udp.hpp"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include "kmr_common/log/log.hpp"
#include "test_io.hpp"

namespace kmr_common {
namespace {

namespace asio = boost::asio;
using testing::run;

TEST(FramedSocket, DatagramsCarryOneMessageEach) {
  asio::io_context io;
  auto a = run(io, FramedSocket::bind("127.0.0.1:0", false, 0));
  auto b = run(io, FramedSocket::bind("127.0.0.1:0", false, 1 << 20));
  ASSERT_TRUE(a.ok() && b.ok());
  auto to = *b->local_addr();
  auto from = *a->local_addr();
  const uint8_t one[] = {1, 2, 3};
  const uint8_t two[] = {4};
  ASSERT_TRUE(run(io, a->send(one, to)).ok());
  ASSERT_TRUE(run(io, a->send(two, to)).ok());
  // Both datagrams were sent before this read, so a read that merged them would give 01020304
  // instead of 010203.
  auto r1 = run(io, b->next());
  auto r2 = run(io, b->next());
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_EQ(r1->first.hex(), "010203");
  EXPECT_EQ(r2->first.hex(), "04");
  EXPECT_EQ(r1->second, from);
}

TEST(FramedSocket, ReuseLetsTwoSocketsShareAPort) {
  asio::io_context io;
  auto a = run(io, FramedSocket::bind("127.0.0.1:0", true, 0));
  ASSERT_TRUE(a.ok());
  auto addr = a->local_addr()->to_string();
  EXPECT_TRUE(run(io, FramedSocket::bind(addr, true, 0)).ok());
  // The second socket was a temporary and is closed by now: a alone holds the port, and its own
  // reuse flag is not enough.
  EXPECT_FALSE(run(io, FramedSocket::bind(addr, false, 0)).ok());
  EXPECT_EQ(run(io, FramedSocket::bind("nowhere", false, 0)).error(), "could not resolve to any address");
}

TEST(FramedSocket, UnspecifiedIpv6WithAPortAlsoReceivesIpv4) {
  asio::io_context io;
  // Find a free port, then bind [::] on it.
  uint16_t port;
  {
    asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0));
    port = probe.local_endpoint().port();
  }
  log::set_level(log::Level::debug);
  log::ScopedCapture cap;
  auto s = run(io, FramedSocket::bind("[::]:" + std::to_string(port), false, 0));
  // Restored before the first ASSERT, which returns from the test on failure and would leave the
  // level at debug.
  log::set_level(log::Level::info);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(cap.contains("Receive buf size of udp [::]:" + std::to_string(port) + ": "));
  asio::ip::udp::socket v4(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  const uint8_t hi[] = {'h', 'i'};
  v4.send_to(asio::buffer(hi), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  auto r = run(io, s->next());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->first.to_string(), "hi");
}

}  // namespace
}  // namespace kmr_common
