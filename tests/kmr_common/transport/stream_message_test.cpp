// Two endpoints exchange real peer records: framed, sealed and compressed.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "base/message.hpp"
#include "kmr_common/compress/compress.hpp"
#include "kmr_common/transport/stream.hpp"
#include "test_io.hpp"

namespace kmr_common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::run;
using testing::run_until;

// The parameter is the loopback address to listen on, so the same exchange runs over IPv4 and
// IPv6.
class StreamMessageTest : public ::testing::TestWithParam<const char*> {};

TEST_P(StreamMessageTest, EncryptedCompressedMessagesBothWays) {
  asio::io_context io;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address(GetParam()), 0));
  tcp::socket accepted(io);
  bool got = false;
  acc.async_accept(accepted, [&](boost::system::error_code ec) { got = !ec; });
  // Port 0 above lets the system pick a free port, which is read back here. Going through
  // SocketAddr matters for "::1", where simply appending a colon and the port would be ambiguous.
  auto target = SocketAddr{asio::ip::make_address(GetParam()), acc.local_endpoint().port()}.to_string();
  auto c = run(io, FramedStream::connect(target, std::nullopt, 5000));
  ASSERT_TRUE(c.ok()) << c.error();
  // A connect can finish while the connection still sits in the listen queue, so the accept
  // handler must have run before the accepted socket is used.
  ASSERT_TRUE(run_until(io, [&] { return got; }));
  Stream controlling(std::move(c).value());
  Stream controlled(*FramedStream::from_socket(std::move(accepted)));

  KeyExchangeTranscript t;
  t.first_public_key.assign(32, 3);
  t.second_public_key.assign(32, 4);
  t.offered_version = 1;
  t.version = choose_key_exchange_version(t.offered_version);
  std::array<uint8_t, 32> k{};
  k.fill(9);
  // Both ends need the same key and transcript but opposite roles, and both must be keyed before
  // the first frame so that their counters start together.
  ASSERT_TRUE(controlling.set_key_for_version(SecretKey32(k), true, t).ok());
  ASSERT_TRUE(controlled.set_key_for_version(SecretKey32(k), false, t).ok());

  std::string big(300000, 'x');
  kmr::Message m;
  auto& clip = m.mut_clipboard();
  // The sender compresses the content and sets the flag itself; the stream carries the record as
  // it is, and the receiver calls decompress() below.
  clip.compress = true;
  clip.content = compress(std::span(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
  clip.width = 12;
  ASSERT_TRUE(run(io, controlling.send(m)).ok());

  auto frame = run(io, controlled.next());
  ASSERT_TRUE(frame.ok() && frame->has_value()) << (frame.ok() ? "" : frame.error());
  auto parsed = kmr::Message::parse_from_bytes(**frame);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_TRUE(parsed->has_clipboard());
  EXPECT_EQ(parsed->clipboard().width, 12);
  EXPECT_EQ(decompress(parsed->clipboard().content.span()).to_string(), big);
  EXPECT_EQ(*parsed, m);

  kmr::Message reply;
  reply.mut_misc().set_close_reason("bye");
  ASSERT_TRUE(run(io, controlled.send(reply)).ok());
  auto back = run(io, controlling.next_timeout(5000));
  ASSERT_TRUE(back.ok() && back->has_value());
  EXPECT_EQ(kmr::Message::parse_from_bytes(**back)->misc().close_reason(), "bye");
}

// A peer that stops reading: the send time-out ends the send instead of
// holding the connection task; the keyed test follows the cipher.
TEST(StreamTcp, SendTimeOutAndKeyedState) {
  asio::io_context io;
  ManualTimers timers;
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket accepted(io);
  bool got = false;
  acc.async_accept(accepted, [&](boost::system::error_code ec) { got = !ec; });
  auto c = run(io, FramedStream::connect("127.0.0.1:" + std::to_string(acc.local_endpoint().port()), std::nullopt,
                                         5000, timers));
  ASSERT_TRUE(c.ok()) << c.error();
  ASSERT_TRUE(run_until(io, [&] { return got; }));
  Stream s(std::move(c).value());
  EXPECT_FALSE(s.is_keyed());
  KeyExchangeTranscript t;
  // Version 0 uses the key for both directions without deriving from the transcript, so the public
  // keys can stay empty here.
  t.version = 0;
  std::array<uint8_t, 32> k{};
  k.fill(5);
  ASSERT_TRUE(s.set_key_for_version(SecretKey32(k), true, t).ok());
  EXPECT_TRUE(s.is_keyed());

  s.set_send_timeout(12000);
  // 64 << 20 is 67,108,864 bytes, far more than the socket buffers are expected to take. Nothing
  // reads from the accepted socket, so the write stalls and just the time-out can end it.
  auto p = testing::start(io, s.send_raw(Bytes(std::vector<uint8_t>(64 << 20, 1))));
  // The clock may be moved only once the send has armed its timer; moved earlier, the deadline
  // would be counted from the later time.
  ASSERT_TRUE(run_until(io, [&] { return timers.pending() > 0; }));
  io.poll();
  EXPECT_FALSE(p.done());
  // Tests the edge of the limit: the send is still waiting at 11999 ms and ends at 12000 ms.
  timers.advance(std::chrono::milliseconds(11999));
  io.poll();
  EXPECT_FALSE(p.done());
  timers.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(run_until(io, [&] { return p.done(); }));
  ASSERT_FALSE(p.value().ok());
  EXPECT_EQ(p.value().error(), kDeadlineElapsed);

  // Dropping the cipher also works after a failed send, and is_keyed() follows it.
  s.set_raw();
  EXPECT_FALSE(s.is_keyed());
}

INSTANTIATE_TEST_SUITE_P(Loopback, StreamMessageTest, ::testing::Values("127.0.0.1", "::1"));

}  // namespace
}  // namespace kmr_common
