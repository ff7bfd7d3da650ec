// Framed reads over scripted byte streams, in-place sends and streams opened
// beside a run already waiting in the socket.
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

#include <functional>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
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
using testing::run;
using testing::run_until;
using testing::start;
using testing::session_key;
using testing::transcript;
using testing::text;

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

// A keyed stream over LateBytes, on manual timers.
class FramedStreamLateFrame : public ::testing::Test {
 protected:
  FramedStreamLateFrame() : wire(*late_), stream(FramedStream::from_stream(std::move(late_), SocketAddr{}, timers)) {
    stream.cipher().set_key(session_key());
  }
  // A read whose one-second time-out runs out (unless the read ends before
  // its timer is set); `before_run` runs between the time-out and the read
  // seeing it.
  NextFrame timed_out_read(const std::function<void()>& before_run = {}) {
    auto p = start(io, stream.next_timeout(1000));
    EXPECT_TRUE(run_until(io, [&] { return p.done() || timers.pending() == 1; }));
    if (!p.done()) timers.advance(std::chrono::milliseconds(1000));
    if (before_run) before_run();
    EXPECT_TRUE(run_until(io, [&] { return p.done(); }));
    return std::move(p.value());
  }

  asio::io_context io;
  ManualTimers timers;

 private:
  std::unique_ptr<LateBytes> late_ = std::make_unique<LateBytes>(io);

 protected:
  LateBytes& wire;
  FramedStream stream;
};

// A frame completing just as the time-out fires is handed out or kept, never
// opened and dropped (which would leave the cipher a frame ahead of the peer).
TEST_F(FramedStreamLateFrame, FrameArrivingAsTheTimeOutFiresIsNotLost) {
  SessionCipher peer;
  peer.set_key(session_key());
  auto frame = [&](std::string_view s) {
    auto sealed = peer.seal(text(s).span());
    std::vector<uint8_t> out;
    EXPECT_TRUE(BytesCodec().encode(sealed.value(), out).ok());
    return out;
  };

  // The time runs out, and the frame lands before the read has seen that.
  std::vector<std::string> got;
  auto keep = [&](const NextFrame& r) {
    ASSERT_TRUE(r.ok()) << r.error();
    if (r->has_value()) got.push_back((*r)->to_string());
  };
  keep(timed_out_read([&] { wire.push(frame("first")); }));
  keep(timed_out_read([&] { wire.push(frame("second")); }));
  if (got.size() < 2) keep(timed_out_read());
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

// A time-out in the middle of a directly read frame keeps what arrived;
// the frame and the one after it open with the right counters.
TEST_F(FramedStreamLateFrame, TimeOutInsideALargeFrameKeepsItsBytes) {
  stream.set_packet_limit(kMaxFrameLength);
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

// The time runs out while a large frame is opened on the worker (one from
// the read buffer, one read into a buffer of its own): each is handed out
// all the same, and the frame after them opens under the next counter.
TEST_F(FramedStreamLateFrame, TimeOutWhileTheWorkerOpensAFrameHandsItOut) {
  stream.set_packet_limit(kMaxFrameLength);
  const std::vector<size_t> sizes{size_t{3} << 20, size_t{12} << 20, 9};
  wire.push(wire_of(sizes, true));
  for (size_t want : sizes) {
    auto r = timed_out_read();
    ASSERT_TRUE(r.ok()) << want << ": " << r.error();
    ASSERT_TRUE(r->has_value()) << want;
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
