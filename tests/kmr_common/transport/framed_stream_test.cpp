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
#include <ctime>
#include <optional>

#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/stream.hpp"
#include "framed_test_support.hpp"
#include "test_io.hpp"

namespace kmr_common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using testing::sleep_while_idle;
using testing::threads_named;
using testing::run;
using testing::run_until;
using testing::start;
using testing::session_key;
using testing::transcript;
using testing::text;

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

  // Connected sockets with small send and receive buffers (the kernel
  // doubles what is asked), which frames of 64 KiB and more fill.
  std::pair<tcp::socket, tcp::socket> small_buffer_sockets(const char* ip) { return small_buffer_sockets(ip, io_); }
  std::pair<tcp::socket, tcp::socket> small_buffer_sockets(const char* ip, asio::io_context& io) {
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address(ip), 0));
    tcp::socket ours(io), theirs(io);
    ours.open(acc.local_endpoint().protocol());
    ours.set_option(asio::socket_base::send_buffer_size(65536));
    ours.connect(acc.local_endpoint());
    acc.accept(theirs);
    theirs.set_option(asio::socket_base::receive_buffer_size(65536));
    ours.non_blocking(true);
    theirs.non_blocking(true);
    return {std::move(ours), std::move(theirs)};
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

// Frames go in turn through send_raw, begun in place, and built in a buffer
// handed over (with more room in front than the framing takes).
asio::awaitable<Status> send_all(FramedStream& s, std::vector<Bytes> frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    if (i % 3 == 1) {
      KMR_CO_TRY_ASSIGN(std::span<uint8_t> room, s.begin_frame(frames[i].size()));
      std::memcpy(room.data(), frames[i].data(), frames[i].size());
      KMR_CO_TRY(co_await s.send_begun());
    } else if (i % 3 == 2) {
      const size_t at = kFrameFrontRoom + 7;
      UninitVector buf(at + frames[i].size());
      std::memcpy(buf.data() + at, frames[i].data(), frames[i].size());
      KMR_CO_TRY(co_await s.send_in_place(std::move(buf), at));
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
  // A buffer without room for the framing is refused before it takes a counter.
  auto cramped = run(io_, a.tcp()->send_in_place(UninitVector(kFrameFrontRoom + 10), kFrameFrontRoom - 1));
  EXPECT_FALSE(cramped.ok());
  std::vector<Bytes> frames;
  for (size_t n : {65536u, 1024u, 1u << 20, 32767u, 32768u, 5u << 20, 4u << 20, 70000u, 0u, 1u << 20, 1u, 131072u})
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

// Socket buffers this small fill at nearly every frame: the worker writes
// what the socket takes and leaves the rest to the stream's thread, and the
// frames behind wait for their turn. Every frame must arrive once, whole and
// in order, whoever wrote which part of it.
TEST_P(FramedStreamTest, FramesThroughFullSocketBuffersArriveOnceInOrder) {
  auto [ours, theirs] = small_buffer_sockets(GetParam());
  Stream a(std::move(FramedStream::from_socket(std::move(ours), timers_)).value());
  Stream b(std::move(FramedStream::from_socket(std::move(theirs), timers_)).value());
  b.tcp()->set_packet_limit(kPostLoginPacketLimit);
  ASSERT_TRUE(a.set_key_for_version(session_key(), true, transcript(1)).ok());
  ASSERT_TRUE(b.set_key_for_version(session_key(), false, transcript(1)).ok());
  a.set_send_timeout(5000);
  std::vector<Bytes> frames;
  const size_t sizes[] = {65536, 40000, 1 << 20, 300000, 32768, 131072, 100};
  for (int i = 0; i < 21; ++i) frames.push_back(patterned(sizes[i % 7], static_cast<uint8_t>(i)));
  auto send_back_to_back = [&]() -> asio::awaitable<Status> {
    for (const Bytes& f : frames) KMR_CO_TRY(co_await a.send_raw(f));
    co_return co_await a.tcp()->flush();
  };
  auto sending = start(io_, send_back_to_back());
  for (size_t i = 0; i < frames.size(); ++i) {
    auto got = run(io_, b.next());
    ASSERT_TRUE(got.ok() && got->has_value()) << i << ": " << (got.ok() ? "end" : got.error());
    ASSERT_TRUE(**got == frames[i]) << i;
  }
  ASSERT_TRUE(run_until(io_, [&] { return sending.done(); }));
  EXPECT_TRUE(sending.value().ok()) << sending.value().error();
  EXPECT_EQ(b.tcp()->cipher().recv_counter(), frames.size());
}

// A peer that resets the connection: the write that meets it, on the worker
// or on the stream's thread, fails the queue with the socket's own error,
// which the send that finds it, flush and every later send return.
TEST_P(FramedStreamTest, AResetByThePeerIsTheResultOfLaterSendsAndOfFlush) {
  auto [ours, theirs] = small_buffer_sockets(GetParam());
  Stream a(std::move(FramedStream::from_socket(std::move(ours), timers_)).value());
  ASSERT_TRUE(a.set_key_for_version(session_key(), true, transcript(1)).ok());
  a.set_send_timeout(5000);
  size_t sent = 0;
  auto send_until_refused = [&]() -> asio::awaitable<Status> {
    for (int i = 0; i < 4096; ++i) {
      if (i == 8) {
        // Mid-stream, with frames queued: the peer goes away with a reset.
        theirs.set_option(asio::socket_base::linger(true, 0));
        theirs.close();
      }
      KMR_CO_TRY(co_await a.send_raw(patterned(65536, static_cast<uint8_t>(i))));
      ++sent;
    }
    co_return ok_status();
  };
  auto failed = run(io_, send_until_refused());
  ASSERT_FALSE(failed.ok()) << "4096 frames went to a reset peer";
  EXPECT_GE(sent, 8u);
  const std::string reset = boost::system::error_code(ECONNRESET, boost::system::system_category()).message();
  const std::string pipe = boost::system::error_code(EPIPE, boost::system::system_category()).message();
  EXPECT_TRUE(failed.error() == reset || failed.error() == pipe) << failed.error();
  auto flushed = run(io_, a.tcp()->flush());
  ASSERT_FALSE(flushed.ok());
  EXPECT_EQ(flushed.error(), failed.error());
  for (size_t n : {100u, 65536u, 1u << 20}) {
    auto later = run(io_, a.send_raw(patterned(n, 1)));
    ASSERT_FALSE(later.ok()) << n;
    EXPECT_EQ(later.error(), failed.error()) << n;
  }
}

size_t worker_count() { return threads_named("kmr-crypto").size(); }

// A stream dropped while its frames wait for a peer that reads nothing, a
// send waiting for room cancelled with it, and then its runtime: no thread
// of theirs stays behind.
TEST_P(FramedStreamTest, AStreamDroppedMidQueueLeavesNoThreadBehind) {
  const size_t before = worker_count();
  auto io = std::make_unique<asio::io_context>();
  {
    auto [ours, theirs] = small_buffer_sockets(GetParam(), *io);
    std::optional<Stream> a(std::move(FramedStream::from_socket(std::move(ours), timers_)).value());
    ASSERT_TRUE(a->set_key_for_version(session_key(), true, transcript(1)).ok());
    a->set_send_timeout(60000);
    auto send_many = [&]() -> asio::awaitable<Status> {
      for (int i = 0; i < 64; ++i) KMR_CO_TRY(co_await a->send_raw(patterned(1 << 20, static_cast<uint8_t>(i))));
      co_return ok_status();
    };
    auto sending = start(*io, send_many());
    io->restart();
    for (int quiet = 0; quiet < 3 && !sending.done();) quiet = io->run_one_for(std::chrono::milliseconds(20)) ? 0 : quiet + 1;
    ASSERT_FALSE(sending.done()) << sending.value().error();
    EXPECT_GT(worker_count(), before);  // the stream's worker
    a.reset();
  }
  // The queue's writer and the waiting send go with the runtime.
  io.reset();
  EXPECT_EQ(worker_count(), before);
}

INSTANTIATE_TEST_SUITE_P(Loopback, FramedStreamTest, ::testing::Values("127.0.0.1", "::1"));

using FramedStreamSocketTest = FramedStreamTest;

// The streams' workers, past their first large frames, must sleep while
// the streams are idle: a worker that waits busily burns a core for as long
// as a connection stays open.
TEST_F(FramedStreamSocketTest, AnIdleStreamsWorkerUsesNoCpu) {
  auto [client, server] = connect_pair("127.0.0.1");
  server.set_packet_limit(kPostLoginPacketLimit);
  Stream a(std::move(client)), b(std::move(server));
  ASSERT_TRUE(a.set_key_for_version(session_key(), true, transcript(1)).ok());
  ASSERT_TRUE(b.set_key_for_version(session_key(), false, transcript(1)).ok());
  a.set_send_timeout(5000);
  for (uint8_t i = 0; i < 4; ++i) {
    const Bytes frame = patterned(1 << 20, i);
    auto sending = start(io_, a.send_raw(frame));
    auto got = run(io_, b.next());
    ASSERT_TRUE(got.ok() && got->has_value()) << i;
    EXPECT_TRUE(**got == frame) << i;
    ASSERT_TRUE(run_until(io_, [&] { return sending.done(); }));
    ASSERT_TRUE(sending.value().ok()) << sending.value().error();
  }
  ASSERT_TRUE(run(io_, a.tcp()->flush()).ok());
  // Idle: the receiver waits for a frame that does not come.
  auto waiting = start(io_, b.next());
  const auto workers = threads_named("kmr-crypto");
  ASSERT_FALSE(workers.empty()) << "the large frames went through no worker";
  EXPECT_TRUE(sleep_while_idle(io_, workers));
  EXPECT_FALSE(waiting.done());
}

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

// A stream moved to another runtime keeps what it had read and carries
// frames both ways there; one that is no socket of ours, or has frames
// queued for its writer, stays where it is.
TEST_F(FramedStreamSocketTest, MoveToAnotherRuntime) {
  auto [client, server] = connect_pair("127.0.0.1");
  ASSERT_TRUE(run(io_, client.send_raw(text("one"))).ok());
  ASSERT_TRUE(run(io_, client.send_raw(text("two"))).ok());
  ASSERT_EQ((*run(io_, server.next()))->to_string(), "one");  // "two" may be in the read buffer already

  asio::io_context other;
  ASSERT_TRUE(server.move_to(other.get_executor()).ok());
  EXPECT_EQ((*run(other, server.next()))->to_string(), "two");
  ASSERT_TRUE(run(io_, client.send_raw(text("three"))).ok());
  EXPECT_EQ((*run(other, server.next()))->to_string(), "three");
  ASSERT_TRUE(run(other, server.send_raw(text("back"))).ok());
  EXPECT_EQ((*run(io_, client.next()))->to_string(), "back");

  // Queued: a large keyed frame behind a send time-out.
  Stream a(std::move(client)), b(std::move(server));
  ASSERT_TRUE(a.set_key_for_version(session_key(), true, transcript(1)).ok());
  ASSERT_TRUE(b.set_key_for_version(session_key(), false, transcript(1)).ok());
  b.set_send_timeout(5000);
  const Bytes frame = patterned(64 << 10, 7);  // what the socket takes at once
  ASSERT_TRUE(run(other, b.send_raw(frame)).ok());
  ASSERT_TRUE(run(other, b.tcp()->flush()).ok());
  auto got = run(io_, a.next());
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_TRUE(**got == frame);
  EXPECT_FALSE(b.tcp()->move_to(io_.get_executor()).ok());
  ASSERT_TRUE(run(other, b.send_raw(text("still here"))).ok());
  EXPECT_EQ((*run(io_, a.next()))->to_string(), "still here");

  FramedStream bytes = FramedStream::from_stream(std::make_unique<ThrowingBytes>(std::vector<uint8_t>{}), SocketAddr{});
  EXPECT_FALSE(bytes.move_to(other.get_executor()).ok());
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
