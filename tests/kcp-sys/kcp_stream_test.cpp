/*
 * Runs KCP connections over loopback UDP and checks framed, keyed traffic, handling of undersized
 * datagrams, the accept deadline, shutdown of the I/O loop and the choice of congestion setting.
 * The network tests build a UdpPair, spawn coroutines on its context and drive that context from
 * the test body. Coroutines report through objects the test owns, reached by raw pointer, so those
 * objects must stay alive while the context runs. The deadline test advances a manual clock
 * instead of waiting in real time.
 */
#include "kcp-sys/kcp_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kmr_common/log/log.hpp"
#include "tests/kcp-sys/manual_timer_clock.hpp"

namespace kcp_sys {
namespace {

using boost::asio::ip::udp;
using kmr_common::Bytes;
using namespace std::chrono_literals;

// Two loopback UDP sockets connected to each other.
struct UdpPair {
  // Must stay declared before the sockets: their initializers call open(), which uses this
  // context, and members are destroyed in reverse order, so the sockets go first.
  asio::io_context ctx;
  std::shared_ptr<UdpSocket> a = open();
  std::shared_ptr<UdpSocket> b = open();
  // Port 0 lets the system pick a free port, so each address is known only once both sockets are
  // bound; connecting therefore happens here.
  UdpPair() {
    a->connect(b->local_endpoint());
    b->connect(a->local_endpoint());
  }
  std::shared_ptr<UdpSocket> open() {
    return std::make_shared<UdpSocket>(ctx, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  }
  // Runs until `done` or a generous bound (a hang fails instead of blocking CI).
  void run_until(const bool& done) {
    // At most 200 slices of 50 ms, about 10 s. The flag is taken by reference so that a
    // coroutine's write is seen between slices.
    for (int i = 0; i < 200 && !done; ++i) ctx.run_for(50ms);
  }
};

// Results shared by both coroutines. The client sets `done` at its end, the server only when
// accept fails; a later error overwrites an earlier one.
struct Exchange {
  bool done = false;
  std::string error;
  std::vector<std::string> got_by_server, got_by_client;
  kmr_common::CipherMode mode = kmr_common::CipherMode::Off;
};

// Both ends pass this same transcript to set_key_for_version; only the bool argument differs
// between them.
kmr_common::KeyExchangeTranscript transcript() {
  kmr_common::KeyExchangeTranscript t;
  t.first_public_key.assign(32, 1);
  t.second_public_key.assign(32, 2);
  t.offered_version = 1;
  t.version = 1;
  return t;
}

kmr_common::SecretKey32 session_key() {
  std::array<uint8_t, 32> k{};
  // The largest value is 31 * 7 = 217, so no byte wraps and all 32 differ.
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7);
  return kmr_common::SecretKey32(std::span<const uint8_t, 32>(k));
}

// Takes the frames by value so that the coroutine owns them across its suspensions.
asio::awaitable<void> client_side(UdpPair* p, Exchange* x, std::vector<Bytes> frames) {
  kmr_common::Result<KcpPeerStream> peer = co_await KcpStream::connect(p->a, 3000);
  if (!peer.ok()) {
    x->error = "connect: " + peer.error();
    co_return;
  }
  KcpPeerStream kp = std::move(peer).value();
  kmr_common::Stream s = make_kcp_peer_stream(std::move(kp.stream), kmr_common::SocketAddr::from(p->a->local_endpoint()));
  kmr_common::Status keyed = s.set_key_for_version(session_key(), true, transcript());
  if (!keyed.ok()) x->error = keyed.error();
  // Read after keying, so the test can check which cipher mode the key and transcript led to.
  x->mode = s.tcp()->cipher().mode();
  for (const Bytes& f : frames) {
    kmr_common::Status st = co_await s.send_raw(f);
    if (!st.ok()) x->error = "send: " + st.error();
  }
  kmr_common::NextFrame reply = co_await s.next();
  if (reply.ok() && *reply) x->got_by_client.push_back((*reply)->to_string());
  x->done = true;
}

asio::awaitable<void> server_side(UdpPair* p, Exchange* x, size_t frames) {
  kmr_common::Result<KcpPeerStream> peer = co_await KcpStream::accept(p->b, 3s);
  if (!peer.ok()) {
    x->error = "accept: " + peer.error();
    x->done = true;
    co_return;
  }
  KcpPeerStream kp = std::move(peer).value();
  kmr_common::Stream s = make_kcp_peer_stream(std::move(kp.stream), kmr_common::SocketAddr::from(p->b->local_endpoint()));
  kmr_common::Status keyed = s.set_key_for_version(session_key(), false, transcript());
  if (!keyed.ok()) x->error = keyed.error();
  for (size_t i = 0; i < frames; ++i) {
    kmr_common::NextFrame f = co_await s.next();
    // An error and an orderly end both stop the server here, without setting `done`; the text in
    // `error` tells them apart.
    if (!f.ok() || !*f) {
      x->error = "next: " + (f.ok() ? std::string("ended") : f.error());
      co_return;
    }
    x->got_by_server.push_back(std::string((*f)->view()));
  }
  kmr_common::Status st = co_await s.send_raw(Bytes::from_string("bye"));
  if (!st.ok()) x->error = "reply: " + st.error();
  // Keep the endpoint until the client has read the reply (and closed).
  static_cast<void>(co_await s.next());
}

TEST(KcpStream, LoopbackConnectAcceptFramedAndKeyed) {
  UdpPair p;
  Exchange x;
  std::string big(300000, 'k');
  // A repeating alphabet rather than one letter, so most misplaced pieces of the large frame would
  // show in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  // A short, a large and an empty frame; the empty one must arrive as a frame of its own, not as
  // the end of the stream.
  std::vector<Bytes> frames{Bytes::from_string("hello"), Bytes::from_string(big), Bytes::from_string("")};
  asio::co_spawn(p.ctx, server_side(&p, &x, frames.size()), asio::detached);
  asio::co_spawn(p.ctx, client_side(&p, &x, frames), asio::detached);
  p.run_until(x.done);
  ASSERT_TRUE(x.done) << x.error;
  EXPECT_EQ(x.error, "");
  EXPECT_EQ(x.mode, kmr_common::CipherMode::Split);
  ASSERT_EQ(x.got_by_server.size(), 3u);
  EXPECT_EQ(x.got_by_server[0], "hello");
  EXPECT_TRUE(x.got_by_server[1] == big);
  EXPECT_EQ(x.got_by_server[2], "");
  EXPECT_EQ(x.got_by_client, (std::vector<std::string>{"bye"}));
}

asio::awaitable<void> probe_endpoint(UdpPair* p, std::vector<std::vector<uint8_t>>* replies, bool* done) {
  // A datagram one byte short of a header, then a PING for a connection that does not exist.
  std::vector<uint8_t> short_one(13, 0x20);
  co_await p->a->async_send(asio::buffer(short_one), asio::use_awaitable);
  KcpPacket ping = control_packet(flags::PING, {99, 0, 0});
  co_await p->a->async_send(asio::buffer(ping.bytes().data(), ping.bytes().size()), asio::use_awaitable);
  std::array<uint8_t, 64> buf;
  // Reads just one datagram, so any answer to the short one would arrive here first and fail the
  // test's checks.
  size_t n = co_await p->a->async_receive(asio::buffer(buf), asio::use_awaitable);
  replies->emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  *done = true;
}

asio::awaitable<void> accept_forever(UdpPair* p, std::optional<Bytes> first) {
  kmr_common::Result<KcpPeerStream> r = co_await KcpStream::accept(p->b, 30s, std::move(first));
  (void)r;
}

TEST(KcpStream, ShortDatagramsAreIgnored) {
  UdpPair p;
  std::vector<std::vector<uint8_t>> replies;
  bool done = false;
  // The 10-byte first datagram is dropped too; the endpoint still answers.
  asio::co_spawn(p.ctx, accept_forever(&p, Bytes(std::vector<uint8_t>(10, 0x01))), asio::detached);
  asio::co_spawn(p.ctx, probe_endpoint(&p, &replies, &done), asio::detached);
  p.run_until(done);
  ASSERT_TRUE(done);
  ASSERT_EQ(replies.size(), 1u);
  // The first answer is the reset for the PING: the short datagram produced nothing.
  ASSERT_EQ(replies[0].size(), kPacketHeaderLen);
  // The flags sit at byte 12 of the header, and byte 0 holds the low byte of the connection number
  // 99 from the PING.
  EXPECT_EQ(replies[0][12], flags::RST);
  EXPECT_EQ(replies[0][0], 99);
}

// `result` stays empty while accept is pending, which lets the test tell "still waiting" from
// "failed".
asio::awaitable<void> accept_with_result(UdpPair* p, std::shared_ptr<TimerClock> clock,
                                         std::optional<std::string>* result) {
  kmr_common::Result<KcpPeerStream> r = co_await KcpStream::accept(p->b, 2s, std::nullopt, clock);
  *result = r.ok() ? "ok" : r.error();
}

TEST(KcpStream, AcceptTimesOut) {
  UdpPair p;
  auto clock = std::make_shared<testing::ManualTimerClock>();
  std::optional<std::string> result;
  asio::co_spawn(p.ctx, accept_with_result(&p, clock, &result), asio::detached);
  // The deadline is 2 s: 1900 ms leaves it pending, and another 200 ms makes 2100 ms, just past
  // it.
  clock->run_for(p.ctx, 1900ms);
  EXPECT_FALSE(result);
  clock->run_for(p.ctx, 200ms);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "deadline has elapsed");
  clock->clear();
}

TEST(KcpStream, DroppingTheStopHandleEndsTheIoLoop) {
  UdpPair p;
  // The test observes the shutdown through log messages, so the level is lowered before the
  // capture and put back to info afterwards.
  kmr_common::log::set_level(kmr_common::log::Level::debug);
  kmr_common::log::ScopedCapture capture;
  {
    const Runtime rt{p.ctx.get_executor(), system_timer_clock()};
    KcpEndpoint ep(rt.ex, rt.clock);
    ep.run();
    KcpStopHandle stop(KcpStream::spawn_io_loop(p.b, ep.input_sender(), std::move(*ep.take_output_receiver()), rt));
    p.ctx.run_for(10ms);  // both halves are waiting: on the socket and on the output channel
    // Assigning an empty handle drops the live one, which is the stop signal under test.
    stop = KcpStopHandle();
    // Waits up to 100 * 20 ms = 2 s for the endpoint to log that its input closed.
    for (int i = 0; i < 100 && !capture.contains("KCP endpoint input closed"); ++i) p.ctx.run_for(20ms);
  }
  kmr_common::log::set_level(kmr_common::log::Level::info);
  EXPECT_TRUE(capture.contains("KCP io loop received stop signal"));
  EXPECT_TRUE(capture.contains("KCP endpoint input closed"));
}

TEST(KcpStream, CongestionOptionSelectsFactory) {
  EXPECT_EQ(kcp_config_factory_for("Y")(3).nc, 0u);
  // Only an exact "Y" gives nc 0; the empty string, lowercase "y" and "1" all give 1.
  for (const char* v : {"", "N", "y", "1"}) EXPECT_EQ(kcp_config_factory_for(v)(3).nc, 1u) << v;
}

}  // namespace
}  // namespace kcp_sys
