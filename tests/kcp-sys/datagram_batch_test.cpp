#include "kcp-sys/datagram_batch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>

#include "kcp-sys/kcp_stream.hpp"

namespace kcp_sys {
namespace {

using boost::asio::ip::udp;
using namespace std::chrono_literals;

// Plays scripted answers to sendmmsg, then passes calls on to the system.
// A positive answer n sends only the first n datagrams of that call for real.
class ScriptedSys final : public DatagramSys {
 public:
  std::deque<int> send_script;  // -errno, or a count
  std::vector<unsigned> send_calls;  // datagrams offered per call

  int recvmmsg(int fd, mmsghdr* msgs, unsigned count) override { return real_->recvmmsg(fd, msgs, count); }
  // The count is noted before the script is looked at, so a call that fails is recorded as well.
  // With the script {2, 1} and five datagrams the calls offer 5, then the 3 left over, then 2, and
  // that last one meets an empty script and goes through whole.
  int sendmmsg(int fd, mmsghdr* msgs, unsigned count) override {
    send_calls.push_back(count);
    if (send_script.empty()) return real_->sendmmsg(fd, msgs, count);
    const int step = send_script.front();
    send_script.pop_front();
    if (step < 0) {
      errno = -step;
      return -1;
    }
    return real_->sendmmsg(fd, msgs, std::min(count, static_cast<unsigned>(step)));
  }

 private:
  std::shared_ptr<DatagramSys> real_ = system_datagram_sys();
};

// Member order matters: open() uses ctx, so ctx has to be built before the sockets, and it is
// destroyed after them.
struct UdpPair {
  asio::io_context ctx;
  std::shared_ptr<udp::socket> a = open();
  std::shared_ptr<udp::socket> b = open();
  // Neither port is known until both sockets are bound, so connecting waits for the constructor
  // body. Being connected lets the tests send by descriptor alone, with no address.
  UdpPair() {
    a->connect(b->local_endpoint());
    b->connect(a->local_endpoint());
  }
  std::shared_ptr<udp::socket> open() {
    return std::make_shared<udp::socket>(ctx, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  }
  // Datagrams waiting on `s`, without blocking.
  std::vector<std::string> drain(udp::socket& s) {
    std::vector<std::string> got;
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    s.non_blocking(true, ec);
    for (;;) {
      // An empty datagram gives n == 0 without an error and is kept as an empty string. What ends
      // the loop is an error, normally the one for an empty non-blocking queue, so a zero length
      // must not be taken for the end.
      const size_t n = s.receive(asio::buffer(buf), 0, ec);
      if (ec) break;
      got.emplace_back(buf.data(), n);
    }
    return got;
  }
};

// Each text carries its index, so a lost, repeated or swapped datagram shows up when the lists are
// compared.
std::vector<std::string> numbered(int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; ++i) v.push_back("datagram " + std::to_string(i));
  return v;
}

TEST(DatagramBatch, SendGoesOnAfterShortCountsAndStopsWhereTheKernelDoes) {
  struct Case {
    const char* what;
    std::deque<int> script;
    size_t sent;
    bool would_block;
    int error;
    std::vector<unsigned> calls;  // datagrams offered per call
  };
  // A short count is followed by an offer of the rest, and EINTR by the same offer again. EAGAIN
  // ends the send with would_block set and no error, while ECONNREFUSED is reported as an error;
  // in both cases sent still counts what had already left, as in "refused after three", where 3 go
  // and the offer of the last 2 fails.
  const Case cases[] = {
      {"all at once", {}, 5, false, 0, {5}},
      {"short counts", {2, 1}, 5, false, 0, {5, 3, 2}},
      {"full socket", {-EAGAIN}, 0, true, 0, {5}},
      {"full after two", {2, -EWOULDBLOCK}, 2, true, 0, {5, 3}},
      {"interrupted", {-EINTR}, 5, false, 0, {5, 5}},
      {"refused after three", {3, -ECONNREFUSED}, 3, false, ECONNREFUSED, {5, 2}},
  };
  for (const Case& k : cases) {
    // A new socket pair for each case keeps datagrams left over from one case out of the next.
    UdpPair p;
    ScriptedSys sys;
    sys.send_script = k.script;
    const std::vector<std::string> texts = numbered(5);
    std::vector<std::span<const uint8_t>> views;
    // The views point into texts, which therefore has to stay unchanged until the send returns.
    for (const std::string& t : texts) views.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
    const SendOutcome out = send_datagrams(p.a->native_handle(), views, sys);
    EXPECT_EQ(out.sent, k.sent) << k.what;
    EXPECT_EQ(out.would_block, k.would_block) << k.what;
    EXPECT_EQ(out.error.value(), k.error) << k.what;
    EXPECT_EQ(sys.send_calls, k.calls) << k.what;
    // What went, went once, whole and in order.
    EXPECT_EQ(p.drain(*p.b), std::vector<std::string>(texts.begin(), texts.begin() + static_cast<long>(k.sent)))
        << k.what;
  }
}

TEST(DatagramBatch, SendsMoreThanOneBatch) {
  UdpPair p;
  ScriptedSys sys;
  const std::vector<std::string> texts = numbered(static_cast<int>(kDatagramBatch) + 3);
  std::vector<std::span<const uint8_t>> views;
  for (const std::string& t : texts) views.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
  const SendOutcome out = send_datagrams(p.a->native_handle(), views, sys);
  EXPECT_EQ(out.sent, texts.size());
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma.
  EXPECT_EQ(sys.send_calls, (std::vector<unsigned>{static_cast<unsigned>(kDatagramBatch), 3u}));
  EXPECT_EQ(p.drain(*p.b), texts);
}

// Passes calls on to the system with segmentation on, recording the
// datagrams of each message; a scripted -errno fails a call first.
class SegmentingSys final : public DatagramSys {
 public:
  std::deque<int> errors;
  std::vector<std::vector<size_t>> calls;  // datagrams per message, per call
  bool refused = false;

  int recvmmsg(int fd, mmsghdr* msgs, unsigned count) override { return real_->recvmmsg(fd, msgs, count); }
  int sendmmsg(int fd, mmsghdr* msgs, unsigned count) override {
    std::vector<size_t> per_message;
    // A datagram takes one iovec, an empty one included, so the iovec count is the number of
    // datagrams in the message. This runs before the scripted errors, so refused attempts are in
    // calls too.
    for (unsigned i = 0; i < count; ++i) per_message.push_back(msgs[i].msg_hdr.msg_iovlen);
    calls.push_back(per_message);
    if (!errors.empty()) {
      errno = -errors.front();
      errors.pop_front();
      return -1;
    }
    return real_->sendmmsg(fd, msgs, count);
  }
  // Once refuse_segmentation has been called this stays false, and later sends through the same
  // object go out one datagram per message.
  bool segmentation() const override { return !refused; }
  void refuse_segmentation() override { refused = true; }

 private:
  std::shared_ptr<DatagramSys> real_ = system_datagram_sys();
};

TEST(DatagramBatch, RunsOfOneSizeLeaveSegmentedAsTheSameDatagrams) {
  // Builds runs of {count, size}, numbered across the runs. Size 10 gives "0:aaaaaaaa", then
  // "1:bbbbbbbb"; size 0 cuts the text away and leaves an empty datagram.
  const auto sized = [](std::vector<std::pair<size_t, size_t>> runs) {
    std::vector<std::string> v;
    for (auto [count, size] : runs)
      for (size_t i = 0; i < count; ++i) {
        std::string d = std::to_string(v.size()) + ":";
        d.resize(size, static_cast<char>('a' + v.size() % 26));
        v.push_back(d);
      }
    return v;
  };
  struct Case {
    const char* what;
    std::vector<std::string> datagrams;
    std::deque<int> errors;
    std::vector<std::vector<size_t>> calls;
    bool refused;
  };
  // Neighbours of equal size share a message. A message also has to fit one UDP payload: 53 x 1214
  // = 64342 bytes fit, 54 x 1214 = 65556 do not, hence {53, 7}. ENOPROTOOPT turns segmentation off
  // for good, so all five go singly. EINVAL only splits the message that failed: its four go
  // singly and the following run of two is segmented again.
  const Case cases[] = {
      {"mixed sizes", sized({{3, 10}, {1, 11}, {2, 10}, {1, 0}}), {}, {{3, 1, 2, 1}}, false},
      {"a batch's worth per call", sized({{70, 10}}), {}, {{64}, {6}}, false},
      {"a run stays one UDP payload", sized({{60, 1214}}), {}, {{53, 7}}, false},
      {"kernel without it", sized({{4, 10}, {1, 11}}), {-ENOPROTOOPT}, {{4, 1}, {1, 1, 1, 1, 1}}, true},
      {"route refuses it", sized({{4, 10}, {2, 20}}), {-EINVAL}, {{4, 2}, {1, 1, 1, 1}, {2}}, false},
  };
  for (const Case& k : cases) {
    UdpPair p;
    // Nothing is read until the whole case has been sent, and the kernel drops what overflows the
    // receive buffer. The largest case holds 60 x 1214 = 72840 bytes, so a roomy buffer is asked
    // for.
    const int big = 1 << 20;
    setsockopt(p.b->native_handle(), SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    SegmentingSys sys;
    sys.errors = k.errors;
    std::vector<std::span<const uint8_t>> views;
    for (const std::string& t : k.datagrams) views.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
    const SendOutcome out = send_datagrams(p.a->native_handle(), views, sys);
    EXPECT_EQ(out.sent, k.datagrams.size()) << k.what;
    EXPECT_FALSE(out.error) << k.what << ": " << out.error.message();
    EXPECT_EQ(sys.calls, k.calls) << k.what;
    EXPECT_EQ(sys.refused, k.refused) << k.what;
    EXPECT_EQ(p.drain(*p.b), k.datagrams) << k.what;
  }
}

// Runs sent segmented arrive as one message on a coalescing socket and are
// cut back into the same datagrams; a run or datagram longer than ours is
// dropped whole, whichever way it came.
TEST(DatagramBatch, ReceiveCutsCoalescedRunsBackIntoTheirDatagrams) {
  const auto sized = [](size_t count, size_t size, char fill) {
    std::vector<std::string> v;
    for (size_t i = 0; i < count; ++i) v.emplace_back(size, static_cast<char>(fill + i % 8));
    return v;
  };
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> sends;  // each send: one call of send_datagrams
    std::vector<size_t> kept;                     // indices into the concatenated sends
    size_t dropped_at_least;
    bool runs;  // a coalescing socket takes fewer messages than datagrams
  };
  // The datagram of exactly kDatagramRoom bytes is kept, so the limit is inclusive.
  // dropped_at_least is a lower bound, which lets the check hold whether the four overlong
  // datagrams arrive as one message or separately.
  const Case cases[] = {
      {"one run", {sized(5, 1214, 'a')}, {0, 1, 2, 3, 4}, 0, true},
      {"run, short tail, header-sized", {sized(3, 1214, 'a'), sized(1, 300, 'k'), sized(1, 14, 'p')}, {0, 1, 2, 3, 4}, 0, true},
      {"too long run", {sized(4, kDatagramRoom + 100, 'x'), sized(2, 20, 'c')}, {4, 5}, 1, true},
      {"too long single", {sized(1, 3000, 'x'), sized(1, kDatagramRoom, 'd')}, {1}, 1, false},
  };
  for (const Case& k : cases) {
    UdpPair p;
    auto sys = system_datagram_sys();
    // Coalescing is requested before anything is sent. The answer shapes the batch and, at the
    // end, decides whether fewer messages than datagrams can be expected.
    const bool coalesced = sys->coalesce_received(p.b->native_handle());
    RecvBatch batch(coalesced);
    std::vector<std::string> all;
    for (const auto& send : k.sends) {
      std::vector<std::span<const uint8_t>> views;
      for (const std::string& t : send) views.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
      ASSERT_EQ(send_datagrams(p.a->native_handle(), views, *sys).sent, send.size()) << k.what;
      all.insert(all.end(), send.begin(), send.end());
    }
    std::vector<std::string> got;
    size_t dropped = 0, messages = 0;
    // The bound keeps a receive that never runs dry from hanging the test; normally a result of
    // zero messages ends the loop.
    for (int i = 0; i < 100; ++i) {
      const RecvBatch::Outcome out = batch.receive(p.b->native_handle(), *sys);
      ASSERT_FALSE(out.error) << k.what << ": " << out.error.message();
      if (out.messages == 0) break;
      messages += out.messages;
      dropped += batch.dropped();
      // The batch hands out views, so the bytes are copied before it receives again.
      for (const std::span<const uint8_t> d : batch.datagrams()) got.emplace_back(d.begin(), d.end());
    }
    std::vector<std::string> want;
    for (size_t i : k.kept) want.push_back(all[i]);
    EXPECT_EQ(got, want) << k.what << (coalesced ? " (coalesced)" : " (plain)");
    EXPECT_GE(dropped, k.dropped_at_least) << k.what;
    if (coalesced && k.runs) {
      EXPECT_LT(messages, all.size()) << k.what;
    }
  }
}

// The I/O loop with a full socket and short counts: every packet still
// leaves once, in order.
TEST(DatagramBatch, IoLoopWaitsOutAFullSocket) {
  UdpPair p;
  const Runtime rt{p.ctx.get_executor(), system_timer_clock()};
  auto sys = std::make_shared<ScriptedSys>();
  sys->send_script = {-EAGAIN, 1, 2, -EAGAIN};
  auto [out_tx, out_rx] = make_channel<KcpPacket>(rt, 64);
  auto [in_tx, in_rx] = make_channel<KcpPacket>(rt, 64);
  std::vector<std::string> want;
  for (uint32_t i = 0; i < 10; ++i) {
    KcpPacket pk = control_packet(flags::PING, {100 + i, 0, 0});
    // The bytes are copied here because the next line moves the packet away.
    want.emplace_back(reinterpret_cast<const char*>(pk.bytes().data()), pk.bytes().size());
    ASSERT_EQ(out_tx.try_send(std::move(pk)), SendResult::ok);
  }
  KcpStopHandle stop(KcpStream::spawn_io_loop(p.a, in_tx, std::move(out_rx), rt, sys));
  std::vector<std::string> got;
  // This is real time: at most 200 x 5 ms, one second, for the loop to get past both full-socket
  // answers.
  for (int i = 0; i < 200 && got.size() < want.size(); ++i) {
    p.ctx.run_for(5ms);
    for (std::string& d : p.drain(*p.b)) got.push_back(std::move(d));
  }
  EXPECT_EQ(got, want);
  // An empty script proves that the loop really met both EAGAIN answers and came back after each.
  EXPECT_TRUE(sys->send_script.empty());
  // The loop gets a last turn after the stop, so that it can wind down while the socket and
  // channels still exist.
  stop.stop();
  p.ctx.run_for(10ms);
}

// A hostile sender's datagrams longer than any of the layer's arrive
// truncated, first in a batch or inside it; they are dropped, not parsed.
TEST(DatagramBatch, IoLoopDropsTruncatedDatagrams) {
  UdpPair p;
  const Runtime rt{p.ctx.get_executor(), system_timer_clock()};
  auto [out_tx, out_rx] = make_channel<KcpPacket>(rt, 64);
  auto [in_tx, in_rx] = make_channel<KcpPacket>(rt, 64);
  const auto ping = [](uint32_t conv, size_t size) {
    KcpPacket pk = control_packet(flags::PING, {conv, 0, 0});
    std::vector<uint8_t> d(pk.bytes().begin(), pk.bytes().end());
    d.resize(size, 0xee);
    return d;
  };
  // Queued before the loop runs, so they come in one batch.
  const std::vector<std::pair<uint32_t, size_t>> sent = {
      {77, 3000}, {98, 14}, {76, kDatagramRoom + 1}, {97, kDatagramRoom}, {99, 20}};
  for (auto [conv, size] : sent) p.b->send(asio::buffer(ping(conv, size)));
  KcpStopHandle stop(KcpStream::spawn_io_loop(p.a, in_tx, std::move(out_rx), rt));
  std::vector<std::pair<uint32_t, size_t>> got;
  // Stopping at three is still conclusive: 77 was sent before 98 and 76 before 97, so a truncated
  // packet let through would take a place among the first three and fail the comparison.
  for (int i = 0; i < 200 && got.size() < 3; ++i) {
    p.ctx.run_for(5ms);
    for (;;) {
      auto polled = in_rx.try_receive();
      if (!polled.value) break;
      got.emplace_back(polled.value->ids().conv, polled.value->bytes().size());
    }
  }
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, size_t>>{{98, 14}, {97, kDatagramRoom}, {99, 20}}));
  stop.stop();
  p.ctx.run_for(10ms);
}

}  // namespace
}  // namespace kcp_sys
