#include "kmr_common/transport/framed_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>

#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/stream.hpp"
#include "test_io.hpp"

namespace kmr_common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::run;
using testing::run_until;
using testing::start;

SecretKey32 session_key() {
  std::array<uint8_t, 32> b{};
  b.fill(0x5a);
  return SecretKey32(b);
}

KeyExchangeTranscript transcript(uint32_t version) {
  KeyExchangeTranscript t;
  t.first_public_key.assign(32, 1);
  t.second_public_key.assign(32, 2);
  t.offered_version = 1;
  t.version = version;
  return t;
}

Bytes text(std::string_view s) { return Bytes::from_string(s); }

// Two connected FramedStreams over loopback, plus raw access to the server's
// socket for tests that write bytes by hand.
class FramedStreamTest : public ::testing::TestWithParam<const char*> {
 protected:
  struct Pair {
    FramedStream client;
    FramedStream server;
  };

  Pair connect_pair(const char* ip) {
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address(ip), 0));
    auto port = acc.local_endpoint().port();
    tcp::socket accepted(io_);
    bool got = false;
    acc.async_accept(accepted, [&](boost::system::error_code ec) { got = !ec; });
    std::string target = SocketAddr{asio::ip::make_address(ip), port}.to_string();
    auto c = run(io_, FramedStream::connect(target, std::nullopt, 5000, timers_));
    EXPECT_TRUE(c.ok()) << c.error();
    EXPECT_TRUE(run_until(io_, [&] { return got; }));
    auto s = FramedStream::from_socket(std::move(accepted), timers_);
    EXPECT_TRUE(s.ok());
    return Pair{std::move(c).value(), std::move(s).value()};
  }

  // A FramedStream and the bare socket on the other end.
  std::pair<FramedStream, tcp::socket> stream_and_socket() {
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket peer(io_);
    bool got = false;
    acc.async_accept(peer, [&](boost::system::error_code ec) { got = !ec; });
    auto c = run(io_, FramedStream::connect("127.0.0.1:" + std::to_string(acc.local_endpoint().port()),
                                            std::nullopt, 5000, timers_));
    EXPECT_TRUE(run_until(io_, [&] { return got; }));
    return {std::move(c).value(), std::move(peer)};
  }

  void write_raw(tcp::socket& s, std::string_view hex) {
    auto b = Bytes::from_hex(hex);
    asio::write(s, asio::buffer(b.data(), b.size()));
  }

  std::string read_raw(tcp::socket& s, size_t n) {
    std::vector<uint8_t> buf(n);
    asio::read(s, asio::buffer(buf));
    return Bytes(buf).hex();
  }

  asio::io_context io_;
  ManualTimers timers_;
};

TEST_P(FramedStreamTest, FramesBothWays) {
  auto [client, server] = connect_pair(GetParam());
  EXPECT_EQ(client.local_addr().ip, asio::ip::make_address(GetParam()));
  for (size_t n : {0u, 1u, 64u, 70000u}) {
    std::vector<uint8_t> payload(n, static_cast<uint8_t>(n));
    ASSERT_TRUE(run(io_, client.send_raw(Bytes(payload))).ok());
    auto got = run(io_, server.next());
    ASSERT_TRUE(got.ok() && got->has_value()) << n;
    EXPECT_EQ((*got)->to_vector(), payload);
  }
  ASSERT_TRUE(run(io_, server.send_raw(text("back"))).ok());
  EXPECT_EQ((*run(io_, client.next()))->to_string(), "back");
}

TEST_P(FramedStreamTest, KeyedStreamsSealAndSendBytesDoesNot) {
  auto [client, server] = connect_pair(GetParam());
  Stream a(std::move(client)), b(std::move(server));
  ASSERT_TRUE(a.set_key_for_version(session_key(), true, transcript(1)).ok());
  ASSERT_TRUE(b.set_key_for_version(session_key(), false, transcript(1)).ok());
  ASSERT_TRUE(run(io_, a.send_raw(text("secret"))).ok());
  EXPECT_EQ((*run(io_, b.next()))->to_string(), "secret");
  ASSERT_TRUE(run(io_, b.send_raw(text("reply"))).ok());
  EXPECT_EQ((*run(io_, a.next()))->to_string(), "reply");

  // send_bytes goes out unsealed; the keyed receiver refuses it.
  ASSERT_TRUE(run(io_, a.send_bytes(text("plain but long enough"))).ok());
  auto r = run(io_, b.next());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "decryption error");
}

// The sender seals every frame into one reused buffer: a frame after a
// larger one (or after one too large to keep) must carry only its own bytes.
TEST_P(FramedStreamTest, SealedFramesOfChangingSizesArriveIntact) {
  auto [client, server] = connect_pair(GetParam());
  server.set_packet_limit(kPostLoginPacketLimit);
  Stream a(std::move(client)), b(std::move(server));
  ASSERT_TRUE(a.set_key_for_version(session_key(), true, transcript(1)).ok());
  ASSERT_TRUE(b.set_key_for_version(session_key(), false, transcript(1)).ok());
  for (size_t n : {70000u, 1u, 0u, 5u << 20, 64u, 131072u}) {
    std::vector<uint8_t> payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 7 + n);
    Bytes sent(std::move(payload));
    auto sending = start(io_, a.send_raw(sent));
    auto got = run(io_, b.next());
    ASSERT_TRUE(got.ok() && got->has_value()) << n;
    EXPECT_TRUE(**got == sent) << n;
    ASSERT_TRUE(run_until(io_, [&] { return sending.done(); }));
    EXPECT_TRUE(sending.value().ok()) << n;
  }
}

TEST_P(FramedStreamTest, VersionZeroSharesOneKeyAndOtherVersionsFail) {
  auto [client, server] = connect_pair(GetParam());
  Stream a(std::move(client)), b(std::move(server));
  auto st = a.set_key_for_version(session_key(), true, transcript(2));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "unsupported key exchange version 2");
  log::ScopedCapture cap;
  ASSERT_TRUE(a.set_key_for_version(session_key(), true, transcript(0)).ok());
  ASSERT_TRUE(b.set_key_for_version(session_key(), false, transcript(0)).ok());
  EXPECT_TRUE(cap.contains("key exchange version 0"));
  ASSERT_TRUE(run(io_, a.send_raw(text("v0"))).ok());
  EXPECT_EQ((*run(io_, b.next()))->to_string(), "v0");
  EXPECT_FALSE(a.webrtc_fingerprint(true).has_value());
}

Bytes patterned(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 13 + seed);
  return Bytes(std::move(v));
}

// Every other frame is built in place, the rest go through send_raw.
asio::awaitable<Status> send_all(FramedStream& s, std::vector<Bytes> frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i % 2 == 1) {
      KMR_CO_TRY_ASSIGN(std::span<uint8_t> room, s.begin_frame(frames[i].size()));
      std::memcpy(room.data(), frames[i].data(), frames[i].size());
      KMR_CO_TRY(co_await s.send_begun());
    } else {
      KMR_CO_TRY(co_await s.send_raw(frames[i]));
    }
  }
  co_return co_await s.flush();
}

// With a send time-out, large keyed frames are sealed on the stream's worker
// and queued; small, very large and unqueued frames must still come out in
// the order sent, each under its own counter.
TEST_P(FramedStreamTest, QueuedAndDirectFramesArriveInSendOrder) {
  auto [client, server] = connect_pair(GetParam());
  server.set_packet_limit(kPostLoginPacketLimit);
  Stream a(std::move(client)), b(std::move(server));
  ASSERT_TRUE(a.set_key_for_version(session_key(), true, transcript(1)).ok());
  ASSERT_TRUE(b.set_key_for_version(session_key(), false, transcript(1)).ok());
  a.set_send_timeout(5000);
  std::vector<Bytes> frames;
  for (size_t n : {65536u, 1024u, 1u << 20, 32767u, 32768u, 5u << 20, 4u << 20, 70000u, 0u, 1u << 20})
    frames.push_back(patterned(n, static_cast<uint8_t>(frames.size())));
  auto sending = start(io_, send_all(*a.tcp(), frames));
  for (size_t i = 0; i < frames.size(); ++i) {
    auto got = run(io_, b.next());
    ASSERT_TRUE(got.ok() && got->has_value()) << i << ": " << (got.ok() ? "end" : got.error());
    EXPECT_TRUE(**got == frames[i]) << i;
  }
  ASSERT_TRUE(run_until(io_, [&] { return sending.done(); }));
  EXPECT_TRUE(sending.value().ok()) << sending.value().error();
  EXPECT_EQ(a.tcp()->cipher().send_counter(), frames.size());
  EXPECT_EQ(b.tcp()->cipher().recv_counter(), frames.size());
}

// A peer that stops reading: sends complete while their frames fit in the
// queue, and the write the peer holds up fails at the send time-out; that
// failure is the result of the send waiting for room, of flush and of every
// later send.
TEST_P(FramedStreamTest, APeerThatStopsReadingFailsTheQueuedSendsAtTheSendTimeOut) {
  auto [client, server] = connect_pair(GetParam());
  Stream a(std::move(client));
  ASSERT_TRUE(a.set_key_for_version(session_key(), true, transcript(1)).ok());
  a.set_send_timeout(1000);
  size_t completed = 0;
  auto send_until_refused = [&]() -> asio::awaitable<Status> {
    for (int i = 0; i < 256; ++i) {
      KMR_CO_TRY(co_await a.send_raw(patterned(1 << 20, static_cast<uint8_t>(i))));
      ++completed;
    }
    co_return make_error("the peer took 256 MiB without reading");
  };
  auto sending = start(io_, send_until_refused());
  // Until the socket buffers are full and the writer waits on the peer: its
  // write's time-out is the one wait running, and nothing else happens (the
  // worker may still be sealing the frame behind it).
  io_.restart();
  for (int quiet = 0; quiet < 3 && !sending.done();) {
    if (io_.run_one_for(std::chrono::milliseconds(20)) != 0) {
      quiet = 0;
    } else if (timers_.pending() == 1) {
      ++quiet;
    }
  }
  ASSERT_FALSE(sending.done()) << sending.value().error();
  EXPECT_GE(completed, 2u);
  timers_.advance(std::chrono::milliseconds(999));
  io_.poll();
  EXPECT_FALSE(sending.done());
  timers_.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(run_until(io_, [&] { return sending.done(); }));
  EXPECT_EQ(sending.value().error(), kDeadlineElapsed);
  auto flushed = run(io_, a.tcp()->flush());
  ASSERT_FALSE(flushed.ok());
  EXPECT_EQ(flushed.error(), kDeadlineElapsed);
  for (size_t n : {100u, 65536u}) {
    auto later = run(io_, a.send_raw(patterned(n, 1)));
    ASSERT_FALSE(later.ok()) << n;
    EXPECT_EQ(later.error(), kDeadlineElapsed) << n;
  }
}

// Dropping the stream is its close: what was queued still reaches the peer,
// then the connection ends.
TEST_P(FramedStreamTest, ADroppedStreamDeliversItsQueuedFramesThenEnds) {
  auto [client, server] = connect_pair(GetParam());
  server.set_packet_limit(kPostLoginPacketLimit);
  std::optional<Stream> a(std::move(client));
  Stream b(std::move(server));
  ASSERT_TRUE(a->set_key_for_version(session_key(), true, transcript(1)).ok());
  ASSERT_TRUE(b.set_key_for_version(session_key(), false, transcript(1)).ok());
  a->set_send_timeout(5000);
  std::vector<Bytes> frames;
  for (uint8_t i = 0; i < 3; ++i) frames.push_back(patterned(1 << 20, i));
  for (const Bytes& f : frames) ASSERT_TRUE(run(io_, a->send_raw(f)).ok());
  a.reset();
  for (size_t i = 0; i < frames.size(); ++i) {
    auto got = run(io_, b.next());
    ASSERT_TRUE(got.ok() && got->has_value()) << i;
    EXPECT_TRUE(**got == frames[i]) << i;
  }
  auto end = run(io_, b.next());
  ASSERT_TRUE(end.ok()) << end.error();
  EXPECT_FALSE(end->has_value());
}

INSTANTIATE_TEST_SUITE_P(Loopback, FramedStreamTest, ::testing::Values("127.0.0.1", "::1"));

using FramedStreamSocketTest = FramedStreamTest;

TEST_F(FramedStreamSocketTest, ReceiveTimeOutLeavesTheStreamUsableAndKeepsPartialFrames) {
  auto [stream, peer] = stream_and_socket();
  // Half a frame arrives, then the peer goes quiet past the time-out.
  write_raw(peer, "14 6865");  // header for 5 bytes, "he"
  auto p = start(io_, stream.next_timeout(1000));
  ASSERT_TRUE(run_until(io_, [&] { return timers_.pending() == 1; }));
  timers_.advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(run_until(io_, [&] { return p.done(); }));
  ASSERT_TRUE(p.value().ok());
  EXPECT_FALSE(p.value()->has_value()) << "a time-out reads as no frame";
  // The rest arrives: the bytes read before the time-out are not lost.
  write_raw(peer, "6c6c6f");
  auto r = run(io_, stream.next_timeout(1000));
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->to_string(), "hello");
}

// Like the KCP byte stream: a read whose wait is cancelled still returns the
// bytes that arrived by the time it looks again.
class LateBytes final : public ByteStream {
 public:
  explicit LateBytes(asio::io_context& io) : wake_(io, asio::steady_timer::time_point::max()) {}
  void push(std::vector<uint8_t> b) {
    queued_.insert(queued_.end(), b.begin(), b.end());
    wake_.cancel();
  }
  asio::awaitable<std::tuple<boost::system::error_code, size_t>> read_some(std::span<uint8_t> into) override {
    if (queued_.empty()) {
      co_await asio::this_coro::throw_if_cancelled(false);
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    if (queued_.empty()) co_return std::make_tuple(boost::system::error_code(asio::error::operation_aborted), 0);
    const size_t n = std::min(into.size(), queued_.size());
    std::copy_n(queued_.begin(), n, into.begin());
    queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return std::make_tuple(boost::system::error_code(), n);
  }
  asio::awaitable<boost::system::error_code> write_all(std::span<const uint8_t>, std::span<const uint8_t>) override {
    co_return boost::system::error_code();
  }

 private:
  asio::steady_timer wake_;
  std::vector<uint8_t> queued_;
};

// A frame completing just as the time-out fires is handed out or kept, never
// opened and dropped (which would leave the cipher a frame ahead of the peer).
TEST(FramedStreamLateFrame, FrameArrivingAsTheTimeOutFiresIsNotLost) {
  asio::io_context io;
  ManualTimers timers;
  auto late = std::make_unique<LateBytes>(io);
  LateBytes& wire = *late;
  FramedStream stream = FramedStream::from_stream(std::move(late), SocketAddr{}, timers);
  stream.cipher().set_key(session_key());
  SessionCipher peer;
  peer.set_key(session_key());
  auto frame = [&](std::string_view s) {
    auto sealed = peer.seal(text(s).span());
    std::vector<uint8_t> out;
    EXPECT_TRUE(BytesCodec().encode(sealed.value(), out).ok());
    return out;
  };

  // The time runs out, and the frame lands before the read has seen that.
  auto timed = [&](auto before_run) {
    auto p = start(io, stream.next_timeout(1000));
    EXPECT_TRUE(run_until(io, [&] { return p.done() || timers.pending() == 1; }));
    if (!p.done()) timers.advance(std::chrono::milliseconds(1000));
    before_run();
    EXPECT_TRUE(run_until(io, [&] { return p.done(); }));
    return std::move(p.value());
  };
  std::vector<std::string> got;
  auto keep = [&](const NextFrame& r) {
    ASSERT_TRUE(r.ok()) << r.error();
    if (r->has_value()) got.push_back((*r)->to_string());
  };
  keep(timed([&] { wire.push(frame("first")); }));
  keep(timed([&] { wire.push(frame("second")); }));
  if (got.size() < 2) keep(timed([] {}));
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

// A byte stream whose first read scribbles into the room it was given and
// then throws (a cancellation that throws); later reads give `wire`.
class ThrowingBytes final : public ByteStream {
 public:
  explicit ThrowingBytes(std::vector<uint8_t> wire) : wire_(std::move(wire)) {}
  asio::awaitable<std::tuple<boost::system::error_code, size_t>> read_some(std::span<uint8_t> into) override {
    if (!thrown_) {
      thrown_ = true;
      std::fill(into.begin(), into.end(), uint8_t{0xFF});
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (pos_ == wire_.size()) co_return std::make_tuple(boost::system::error_code(asio::error::eof), size_t{0});
    const size_t n = std::min(into.size(), wire_.size() - pos_);
    std::copy_n(wire_.begin() + static_cast<std::ptrdiff_t>(pos_), n, into.begin());
    pos_ += n;
    co_return std::make_tuple(boost::system::error_code(), n);
  }
  asio::awaitable<boost::system::error_code> write_all(std::span<const uint8_t>, std::span<const uint8_t>) override {
    co_return boost::system::error_code();
  }

 private:
  std::vector<uint8_t> wire_;
  size_t pos_ = 0;
  bool thrown_ = false;
};

// The room a read was given is never taken as data when the read throws.
TEST(FramedStreamThrowingRead, TheNextFrameIsReadableAfterAReadThatThrew) {
  asio::io_context io;
  std::vector<uint8_t> wire;
  ASSERT_TRUE(BytesCodec().encode(text("hello").span(), wire).ok());
  FramedStream stream = FramedStream::from_stream(std::make_unique<ThrowingBytes>(wire), SocketAddr{});
  bool threw = false;
  auto first = [&]() -> asio::awaitable<NextFrame> {
    try {
      co_return co_await stream.next();
    } catch (const boost::system::system_error&) {
      threw = true;
    }
    co_return make_error("threw");
  };
  (void)run(io, first());
  ASSERT_TRUE(threw);
  auto r = run(io, stream.next());
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->to_string(), "hello");
}

TEST_F(FramedStreamSocketTest, EndOfStream) {
  {
    auto [stream, peer] = stream_and_socket();
    write_raw(peer, "08 0102");
    peer.close();
    auto r = run(io_, stream.next());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->hex(), "0102");
    auto end = run(io_, stream.next());
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(end->has_value()) << "clean end";
  }
  {
    auto [stream, peer] = stream_and_socket();
    write_raw(peer, "0c 0102");  // announces 3, sends 2
    peer.close();
    auto r = run(io_, stream.next());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "bytes remaining on stream");
  }
}

TEST_F(FramedStreamSocketTest, PreLoginFramesAreCapped) {
  auto [stream, peer] = stream_and_socket();
  EXPECT_EQ(stream.packet_limit(), kPreLoginPacketLimit);
  // A 1 GiB announcement before login is refused before anything is allocated.
  write_raw(peer, "ffffffff");
  auto r = run(io_, stream.next());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Too big packet");
  // After login the owner raises the cap to what the largest peer message
  // needs: the 1 GiB announcement is still refused.
  stream.set_packet_limit(kPostLoginPacketLimit);
  r = run(io_, stream.next());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Too big packet");
  // Only the codec's own maximum would take it.
  stream.set_packet_limit(kMaxFrameLength);
  auto p = start(io_, stream.next_timeout(10));
  ASSERT_TRUE(run_until(io_, [&] { return timers_.pending() == 1; }));
  timers_.advance(std::chrono::milliseconds(10));
  ASSERT_TRUE(run_until(io_, [&] { return p.done(); }));
  EXPECT_TRUE(p.value().ok()) << "waiting for the payload";
}

TEST_F(FramedStreamSocketTest, KeyedStreamRefusesShortFrames) {
  auto [stream, peer] = stream_and_socket();
  stream.cipher().set_key(session_key());
  for (const char* frame : {"00", "04 01", "3c 0102030405060708090a0b0c0d0e0f"}) {
    write_raw(peer, frame);
    auto r = run(io_, stream.next());
    ASSERT_FALSE(r.ok()) << frame;
    EXPECT_EQ(r.error(), "decryption error");
  }
}

TEST_F(FramedStreamSocketTest, SendBytesPassesExactBytesAndRawModeDropsFraming) {
  auto [stream, peer] = stream_and_socket();
  stream.cipher().set_key(session_key());
  ASSERT_TRUE(run(io_, stream.send_bytes(Bytes::from_hex("aabbcc"))).ok());
  EXPECT_EQ(read_raw(peer, 4), "0caabbcc");
  ASSERT_TRUE(run(io_, stream.send_raw(Bytes::from_hex("aabbcc"))).ok());
  EXPECT_EQ(read_raw(peer, 1), "4c") << "sealed: 3 + 16 bytes";
  read_raw(peer, 19);

  stream.set_raw();
  EXPECT_EQ(stream.cipher().mode(), CipherMode::Off);
  ASSERT_TRUE(run(io_, stream.send_raw(Bytes::from_hex("0102030405"))).ok());
  EXPECT_EQ(read_raw(peer, 5), "0102030405");
  write_raw(peer, "ffee");
  auto r = run(io_, stream.next());
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ((*r)->hex(), "ffee");
}

TEST_F(FramedStreamSocketTest, ConnectFailures) {
  // Bound but never listening: the port refuses connections, and no other
  // process can start listening on it while the test runs.
  tcp::socket held(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = held.local_endpoint().port();
  std::string target = "127.0.0.1:" + std::to_string(port);
  auto r = run(io_, FramedStream::connect(target, std::nullopt, 5000, timers_));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to connect to " + target + ": ", 0), 0u) << r.error();
  EXPECT_EQ(run(io_, FramedStream::connect("nowhere", std::nullopt, 5000, timers_)).error(),
            "invalid socket address");
}

TEST_F(FramedStreamSocketTest, ConnectBindsTheGivenLocalAddress) {
  tcp::acceptor acc(io_, tcp::endpoint(asio::ip::make_address("::1"), 0));
  tcp::socket peer(io_);
  acc.async_accept(peer, [](boost::system::error_code) {});
  auto local = SocketAddr::parse("[::1]:0");
  auto c = run(io_, FramedStream::connect("[::1]:" + std::to_string(acc.local_endpoint().port()), local, 5000,
                                          timers_));
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_TRUE(c->local_addr().is_v6());
  EXPECT_NE(c->local_addr().port, 0);
}

TEST(Listeners, DualStackFallsBackToIpv4WhenIpv6PortIsTaken) {
  asio::io_context io;
  // [::]:P held for IPv6 only, without reuse. 0.0.0.0:P is held too, from
  // other processes, by a socket that never listens and sets the reuse flags
  // of the fallback, which can join it. P comes from the IPv4 side: an
  // IPv6-only bind may pick a port another process holds on IPv4. When an
  // IPv6 socket holds that P already, another is taken.
  std::optional<tcp::socket> v4_hold;
  tcp::acceptor v6(io);
  for (int tries = 0; tries < 20 && !v4_hold; ++tries) {
    auto hold = new_reuse_socket(io.get_executor(), SocketAddr{asio::ip::address_v4::any(), 0}, true);
    ASSERT_TRUE(hold.ok()) << hold.error();
    boost::system::error_code ec;
    v6.open(tcp::v6());
    v6.set_option(asio::ip::v6_only(true));
    v6.bind(tcp::endpoint(asio::ip::address_v6::any(), hold->local_endpoint().port()), ec);
    if (!ec) v6.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      v6.close();
      continue;
    }
    v4_hold.emplace(std::move(hold).value());
  }
  ASSERT_TRUE(v4_hold.has_value()) << "no port free on both families";
  auto port = v6.local_endpoint().port();
  auto l = new_dual_stack_listener(io.get_executor(), port);
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_TRUE(l->local_endpoint().address().is_v4());
  EXPECT_EQ(l->local_endpoint().port(), port);

  // A free port gets the dual-stack socket, which takes IPv4 connections too.
  v6.close();
  l->close();
  auto dual = new_dual_stack_listener(io.get_executor(), 0);
  ASSERT_TRUE(dual.ok());
  EXPECT_TRUE(dual->local_endpoint().address().is_v6());
  tcp::socket c(io);
  c.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), dual->local_endpoint().port()));
  tcp::socket s(io);
  dual->accept(s);
  EXPECT_TRUE(s.is_open());
}

TEST(Listeners, NewListenerWithAndWithoutReuse) {
  asio::io_context io;
  auto a = testing::run(io, new_listener("127.0.0.1:0", false));
  ASSERT_TRUE(a.ok()) << a.error();
  auto port = a->local_endpoint().port();
  // Two reuse listeners share a port; a plain one cannot join an occupied port.
  auto r1 = testing::run(io, new_listener("127.0.0.1:0", true));
  ASSERT_TRUE(r1.ok());
  auto shared = "127.0.0.1:" + std::to_string(r1->local_endpoint().port());
  EXPECT_TRUE(testing::run(io, new_listener(shared, true)).ok());
  EXPECT_FALSE(testing::run(io, new_listener("127.0.0.1:" + std::to_string(port), false)).ok());
}

}  // namespace
}  // namespace kmr_common

namespace kmr_common {
namespace {

// Hands out a fixed byte string in reads of the scripted lengths (the last
// length repeats), then the end of the stream.
class ScriptedBytes final : public ByteStream {
 public:
  ScriptedBytes(std::vector<uint8_t> bytes, std::vector<size_t> reads)
      : bytes_(std::move(bytes)), reads_(std::move(reads)) {}
  asio::awaitable<std::tuple<boost::system::error_code, size_t>> read_some(std::span<uint8_t> into) override {
    if (pos_ == bytes_.size()) co_return std::make_tuple(boost::system::error_code(asio::error::eof), size_t{0});
    size_t want = reads_[std::min(next_, reads_.size() - 1)];
    ++next_;
    const size_t n = std::min({into.size(), want, bytes_.size() - pos_});
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), n, into.begin());
    pos_ += n;
    co_return std::make_tuple(boost::system::error_code(), n);
  }
  asio::awaitable<boost::system::error_code> write_all(std::span<const uint8_t>, std::span<const uint8_t>) override {
    co_return boost::system::error_code();
  }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<size_t> reads_;
  size_t pos_ = 0;
  size_t next_ = 0;
};

// Payloads whose bytes depend on their length and position, so a byte in
// the wrong place or frame shows.
Bytes pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + n);
  return Bytes(std::move(v));
}

// The wire bytes of the frames as a peer sends them (sealed when keyed).
std::vector<uint8_t> wire_of(const std::vector<size_t>& sizes, bool keyed) {
  SessionCipher peer;
  if (keyed) peer.set_key(session_key());
  std::vector<uint8_t> out;
  for (size_t n : sizes) {
    Bytes p = pattern(n);
    if (keyed) {
      auto sealed = peer.seal(p.span());
      EXPECT_TRUE(BytesCodec().encode(sealed.value(), out).ok());
    } else {
      EXPECT_TRUE(BytesCodec().encode(p.span(), out).ok());
    }
  }
  return out;
}

// Reads every frame of the script; the sizes of what came, or the error.
struct Received {
  std::vector<size_t> sizes;
  std::string error;
  bool intact = true;
};
Received read_all(std::vector<uint8_t> wire, std::vector<size_t> reads, bool keyed, size_t limit = kMaxFrameLength) {
  asio::io_context io;
  FramedStream s = FramedStream::from_stream(std::make_unique<ScriptedBytes>(std::move(wire), std::move(reads)),
                                             SocketAddr{});
  s.set_packet_limit(limit);
  if (keyed) s.cipher().set_key(session_key());
  Received got;
  for (;;) {
    auto r = run(io, s.next());
    if (!r.ok()) {
      got.error = r.error();
      return got;
    }
    if (!r->has_value()) return got;
    got.sizes.push_back((*r)->size());
    if (**r != pattern((*r)->size())) got.intact = false;
  }
}

// Small frames come with their neighbours through the read buffer; large
// ones are read into a buffer of their own (and one above the first direct
// buffer grows it). Whatever the cut of the reads, every frame arrives
// whole and in order, sealed or not.
TEST(FramedStreamReads, FramesArriveWholeWhateverTheReadSizes) {
  const std::vector<size_t> sizes{0, 1, 63, 64, 16383, 70000, 600000, 5, (size_t{9} << 20) + 3, 2};
  for (bool keyed : {false, true}) {
    for (size_t chunk : {size_t{4093}, size_t{65536}, size_t{1} << 22}) {
      Received got = read_all(wire_of(sizes, keyed), {chunk}, keyed);
      EXPECT_EQ(got.error, "") << "chunk " << chunk << " keyed " << keyed;
      EXPECT_EQ(got.sizes, sizes) << "chunk " << chunk << " keyed " << keyed;
      EXPECT_TRUE(got.intact) << "chunk " << chunk << " keyed " << keyed;
    }
  }
}

TEST(FramedStreamReads, FramesSplitAtEveryByteBoundaryArriveWhole) {
  // Small frames: a cut after every byte of the whole stream.
  const std::vector<size_t> small{0, 1, 63, 64, 300};
  const std::vector<uint8_t> wire = wire_of(small, true);
  for (size_t cut = 1; cut < wire.size(); ++cut) {
    Received got = read_all(wire, {cut, wire.size()}, true);
    ASSERT_EQ(got.sizes, small) << "cut at " << cut << ": " << got.error;
    ASSERT_TRUE(got.intact) << "cut at " << cut;
  }
  // A frame read directly: cuts everywhere near its edges and the middle,
  // and reads of one byte around each of them.
  const std::vector<size_t> big{3, (size_t{9} << 19) + 1, 3};
  const std::vector<uint8_t> bwire = wire_of(big, true);
  std::vector<size_t> cuts;
  for (size_t i = 1; i < 24; ++i) cuts.push_back(i);
  for (size_t i = bwire.size() - 24; i < bwire.size(); ++i) cuts.push_back(i);
  cuts.push_back(bwire.size() / 2);
  for (size_t cut : cuts) {
    // The cut as the first read, or inside a frame already read directly.
    for (const std::vector<size_t>& reads :
         {std::vector<size_t>{cut, 1, 1, 1, bwire.size()}, std::vector<size_t>{10, cut > 11 ? cut - 10 : 1, bwire.size()}}) {
      Received got = read_all(bwire, reads, true);
      ASSERT_EQ(got.sizes, big) << "cut at " << cut << ": " << got.error;
      ASSERT_TRUE(got.intact) << "cut at " << cut;
    }
  }
}

TEST(FramedStreamReads, AnnouncedSizesAreCheckedAndNeverTrusted) {
  struct Case {
    const char* name;
    std::string header_hex;  // the first bytes on the wire
    size_t limit;
    size_t body;  // payload bytes that follow, then the end
    std::string error;
  };
  const std::vector<Case> cases{
      {"above the limit, 1-byte header", "08", 1, 0, "Too big packet"},
      {"above the limit, 4-byte header", "07004000", kPreLoginPacketLimit, 0, "Too big packet"},
      {"the largest header of all", "ffffffff", kPostLoginPacketLimit, 0, "Too big packet"},
      // At the limit and unlimited the frame is waited for; the end of the
      // stream then leaves its bytes unused.
      {"exactly the limit", "03004000", kPreLoginPacketLimit, 1000, "bytes remaining on stream"},
      {"1 GiB announced, 5 bytes sent", "ffffffff", kMaxFrameLength, 5, "bytes remaining on stream"},
      {"direct frame cut short", "03000002", kPostLoginPacketLimit, 300000, "bytes remaining on stream"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> wire = Bytes::from_hex(c.header_hex).to_vector();
    wire.resize(wire.size() + c.body, 0x11);
    asio::io_context io;
    FramedStream s =
        FramedStream::from_stream(std::make_unique<ScriptedBytes>(wire, std::vector<size_t>{65536}), SocketAddr{});
    s.set_packet_limit(c.limit);
    auto r = run(io, s.next());
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// A time-out in the middle of a directly read frame keeps what arrived;
// the frame and the one after it open with the right counters.
TEST(FramedStreamLateFrame, TimeOutInsideALargeFrameKeepsItsBytes) {
  asio::io_context io;
  ManualTimers timers;
  auto late = std::make_unique<LateBytes>(io);
  LateBytes& wire = *late;
  FramedStream stream = FramedStream::from_stream(std::move(late), SocketAddr{}, timers);
  stream.set_packet_limit(kMaxFrameLength);
  stream.cipher().set_key(session_key());
  const size_t large = (size_t{5} << 20) + 1;
  std::vector<uint8_t> bytes = wire_of({large, 9}, true);
  const size_t half = 65536;
  wire.push(std::vector<uint8_t>(bytes.begin(), bytes.begin() + half));
  auto p = start(io, stream.next_timeout(1000));
  ASSERT_TRUE(run_until(io, [&] { return p.done() || timers.pending() == 1; }));
  ASSERT_FALSE(p.done());
  timers.advance(std::chrono::milliseconds(1000));
  ASSERT_TRUE(run_until(io, [&] { return p.done(); }));
  ASSERT_TRUE(p.value().ok()) << p.value().error();
  EXPECT_FALSE(p.value()->has_value());
  wire.push(std::vector<uint8_t>(bytes.begin() + half, bytes.end()));
  for (size_t want : {large, size_t{9}}) {
    auto r = run(io, stream.next());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ(**r, pattern(want));
  }
}

// A frame begun in place goes out as the same bytes as send_raw makes of
// the payload, header and seal included.
TEST(FramedStreamSend, FrameBegunInPlaceMatchesSendRaw) {
  for (size_t n : {size_t{0}, size_t{5}, size_t{64}, size_t{70000}}) {
    for (bool keyed : {false, true}) {
      struct Capture final : ByteStream {
        std::vector<uint8_t>* out;
        explicit Capture(std::vector<uint8_t>* o) : out(o) {}
        asio::awaitable<std::tuple<boost::system::error_code, size_t>> read_some(std::span<uint8_t>) override {
          co_return std::make_tuple(boost::system::error_code(asio::error::eof), size_t{0});
        }
        asio::awaitable<boost::system::error_code> write_all(std::span<const uint8_t> a,
                                                             std::span<const uint8_t> b) override {
          out->insert(out->end(), a.begin(), a.end());
          out->insert(out->end(), b.begin(), b.end());
          co_return boost::system::error_code();
        }
      };
      asio::io_context io;
      std::vector<uint8_t> via_raw, in_place;
      FramedStream a = FramedStream::from_stream(std::make_unique<Capture>(&via_raw), SocketAddr{});
      FramedStream b = FramedStream::from_stream(std::make_unique<Capture>(&in_place), SocketAddr{});
      if (keyed) {
        a.cipher().set_key(session_key());
        b.cipher().set_key(session_key());
      }
      const Bytes payload = pattern(n);
      for (int frame = 0; frame < 2; ++frame) {  // the second under the next counter
        ASSERT_TRUE(run(io, a.send_raw(payload)).ok());
        auto room = b.begin_frame(n);
        ASSERT_TRUE(room.ok());
        std::copy(payload.begin(), payload.end(), room->begin());
        ASSERT_TRUE(run(io, b.send_begun()).ok());
      }
      EXPECT_EQ(in_place, via_raw) << n << " keyed " << keyed;
    }
  }
}


// A TCP FramedStream keyed as the receiving end, and the peer's bare socket,
// with buffers large enough that a whole run of frames waits in the socket
// before the first is read: frames then get opened beside one another.
struct WaitingRun {
  asio::io_context io;
  std::optional<FramedStream> stream;
  tcp::socket peer{io};
  SessionCipher sender;
  int watch = -1;  // the stream's socket, to see what waits in it

  WaitingRun() {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket mine(io);
    const int big = 4 << 20;
    ::setsockopt(mine.native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    mine.connect(acc.local_endpoint());
    watch = ::dup(mine.native_handle());
    acc.accept(peer);
    ::setsockopt(peer.native_handle(), SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    stream.emplace(std::move(FramedStream::from_socket(std::move(mine))).value());
    stream->set_packet_limit(kPostLoginPacketLimit);
    EXPECT_TRUE(stream->cipher().set_split_keys(session_key(), false, transcript(1)).ok());
    EXPECT_TRUE(sender.set_split_keys(session_key(), true, transcript(1)).ok());
  }
  ~WaitingRun() { ::close(watch); }
  // Sent by the peer and not yet read by the stream: in the peer's send
  // queue or in the stream's receive queue.
  size_t waiting_in_sockets() {
    int queued = 0, unsent = 0;
    EXPECT_EQ(::ioctl(watch, FIONREAD, &queued), 0);
    EXPECT_EQ(::ioctl(peer.native_handle(), SIOCOUTQNSD, &unsent), 0);
    return static_cast<size_t>(queued) + static_cast<size_t>(unsent);
  }
  // A frame as the peer seals it; `tamper` flips a byte of its ciphertext.
  void add_frame(std::vector<uint8_t>& wire, size_t n, bool tamper = false) {
    auto sealed = sender.seal(pattern(n).span());
    if (tamper) sealed.value()[n / 2 + SessionCipher::kSealOverhead] ^= 1;
    EXPECT_TRUE(BytesCodec().encode(sealed.value(), wire).ok());
  }
  void put(const std::vector<uint8_t>& wire, bool end) {
    asio::write(peer, asio::buffer(wire));
    if (end) peer.shutdown(tcp::socket::shutdown_send);
  }
  // Each next() as "<size>", "end" or its error, until the end or an error.
  std::vector<std::string> read_all() {
    std::vector<std::string> got;
    for (;;) {
      auto r = run(io, stream->next());
      if (!r.ok()) {
        got.push_back(r.error());
        return got;
      }
      if (!r->has_value()) {
        got.push_back("end");
        return got;
      }
      got.push_back(**r == pattern((*r)->size()) ? std::to_string((*r)->size()) : "garbled");
    }
  }
};

// Whatever is opened beside what, frames come out whole, in order and each
// under its own counter; a frame that fails to open fails alone (every frame
// counts), a hostile size after a run is refused when reached, and the end
// comes after the frames before it.
TEST(FramedStreamOpenBeside, ARunWaitingInTheSocket) {
  constexpr size_t k = 40000, m = 1 << 20;
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    int tampered;  // index, or -1
    std::string tail_hex;  // raw bytes after the frames
    std::vector<std::string> want;
  };
  const std::vector<Case> cases{
      {"large frames", {k, k, k, k, k, k, 100, k, k}, -1, "",
       {"40000", "40000", "40000", "40000", "40000", "40000", "100", "40000", "40000", "end"}},
      {"mixed sizes", {m, k, 70000, m, 5, m + 7, 32768}, -1, "",
       {"1048576", "40000", "70000", "1048576", "5", "1048583", "32768", "end"}},
      {"a tampered frame opened beside the one before it", {k, k, k, k}, 1, "",
       {"40000", "decryption error"}},
      {"a tampered frame after one opened beside", {k, k, k, k}, 2, "", {"40000", "40000", "decryption error"}},
      {"a size above the limit right after a frame", {k}, -1, "ffffffff", {"40000", "Too big packet"}},
      {"a large size announced, a few bytes sent", {k, k}, -1, "03000004aabbcc",
       {"40000", "40000", "bytes remaining on stream"}},
  };
  for (const Case& c : cases) {
    WaitingRun r;
    std::vector<uint8_t> wire;
    for (size_t i = 0; i < c.sizes.size(); ++i) r.add_frame(wire, c.sizes[i], static_cast<int>(i) == c.tampered);
    const std::vector<uint8_t> tail = Bytes::from_hex(c.tail_hex).to_vector();
    wire.insert(wire.end(), tail.begin(), tail.end());
    r.put(wire, true);
    EXPECT_EQ(r.read_all(), c.want) << c.name;
  }
  // After a failed frame the next one still opens: it has its own counter.
  WaitingRun r;
  std::vector<uint8_t> wire;
  for (int i = 0; i < 4; ++i) r.add_frame(wire, k, i == 1);
  r.put(wire, true);
  std::vector<std::string> got;
  for (int i = 0; i < 5; ++i) {
    auto f = run(r.io, r.stream->next());
    got.push_back(!f.ok() ? f.error() : !f->has_value() ? "end" : std::to_string((*f)->size()));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"40000", "decryption error", "40000", "40000", "end"}));
  EXPECT_EQ(r.stream->cipher().recv_counter(), 4u);
}

// A peer that sends faster than frames are taken waits in the sockets: each
// next() reads at most a few hundred KiB behind the frames handed out.
TEST(FramedStreamOpenBeside, APeerSendingFasterThanFramesAreTakenWaitsInTheSockets) {
  WaitingRun r;
  std::vector<uint8_t> wire;
  for (int i = 0; i < 60; ++i) r.add_frame(wire, 40000);
  const size_t frame = wire.size() / 60;
  r.put(wire, false);
  ASSERT_LE(wire.size() - r.waiting_in_sockets(), size_t{1} << 16);  // on the way between them at most
  for (size_t i = 1; i <= 20; ++i) {
    auto f = run(r.io, r.stream->next());
    ASSERT_TRUE(f.ok() && f->has_value());
    const size_t taken = wire.size() - r.waiting_in_sockets();
    EXPECT_LE(taken, i * frame + (size_t{512} << 10)) << "after frame " << i;
  }
}

// A frame opened ahead is only a guess: bytes after the frame that switches
// the stream to raw forwarding are handed out raw, exactly as sent, even
// when they are a sealed frame that would open.
TEST(FramedStreamOpenBeside, RawForwardingAfterAFrameKeepsTheBytesBehindIt) {
  WaitingRun r;
  std::vector<uint8_t> wire, behind;
  r.add_frame(wire, 40000);
  r.add_frame(behind, 40000);
  r.add_frame(behind, 50000);
  wire.insert(wire.end(), behind.begin(), behind.end());
  r.put(wire, true);
  auto first = run(r.io, r.stream->next());
  ASSERT_TRUE(first.ok() && first->has_value());
  EXPECT_EQ(**first, pattern(40000));
  r.stream->set_raw();
  std::vector<uint8_t> raw;
  for (;;) {
    auto f = run(r.io, r.stream->next());
    ASSERT_TRUE(f.ok()) << f.error();
    if (!f->has_value()) break;
    raw.insert(raw.end(), (*f)->begin(), (*f)->end());
  }
  EXPECT_EQ(raw, behind);
}

}  // namespace
}  // namespace kmr_common
