#include "kcp-sys/engine.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kcp_sys {
namespace {

using Datagram = std::vector<uint8_t>;

std::string hex(const std::vector<uint8_t>& v) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t b : v) {
    s += d[b >> 4];
    s += d[b & 15];
  }
  return s;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// An engine whose datagrams are captured together with the time they left.
struct Captured {
  uint32_t now = 0;
  std::vector<std::pair<uint32_t, Datagram>> sent;
  KcpEngine kcp;
  explicit Captured(uint32_t conv = 7)
      : kcp(conv, [this](std::span<const uint8_t> d) { sent.emplace_back(now, Datagram(d.begin(), d.end())); }) {}
  void run_until(uint32_t end, uint32_t step = 1) {
    for (; now != end; now += step) kcp.update(now);
    kcp.update(now);
  }
};

// Segments of one datagram: (cmd, sn, wnd, len).
struct Seg {
  uint8_t cmd;
  uint32_t sn;
  uint16_t wnd;
  uint32_t len;
  friend bool operator==(const Seg&, const Seg&) = default;
};
std::vector<Seg> parse(const Datagram& d) {
  std::vector<Seg> out;
  size_t off = 0;
  while (off + 24 <= d.size()) {
    uint32_t sn, len;
    uint16_t wnd;
    std::memcpy(&wnd, &d[off + 6], 2);
    std::memcpy(&sn, &d[off + 12], 4);
    std::memcpy(&len, &d[off + 20], 4);
    out.push_back({d[off + 4], sn, wnd, len});
    off += 24 + len;
  }
  return out;
}

Datagram segment(uint32_t conv, uint8_t cmd, uint32_t sn, uint32_t una, uint16_t wnd, uint32_t ts,
                 std::string_view data = {}, uint8_t frg = 0) {
  Segment s{conv, cmd, frg, wnd, ts, sn, una, bytes(data)};
  Datagram out;
  s.encode(out);
  return out;
}

TEST(KcpSegment, GoldenBytes) {
  Segment s{0x01020304, kCmdPush, 2, 0x0506, 0x0708090a, 0x0b0c0d0e, 0x0f101112, bytes("hi")};
  Datagram out;
  s.encode(out);
  EXPECT_EQ(hex(out), "04030201" "51" "02" "0605" "0a090807" "0e0d0c0b" "1211100f" "02000000" "6869");

  // What the engine itself puts on the wire for a first send at time 0.
  Captured c;
  c.kcp.set_nodelay(1, 10, 2, 1);
  ASSERT_TRUE(c.kcp.send(bytes("abc")).ok());
  c.kcp.update(0);
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(hex(c.sent[0].second), "07000000" "51" "00" "8000" "00000000" "00000000" "00000000" "03000000" "616263");
}

// With headroom the owner takes each datagram's buffer as it is: the room
// stays zero, the segments follow, and the next datagram gets a new buffer.
TEST(KcpSegment, DatagramsAreBuiltBehindTheHeadroomAndMayBeKept) {
  std::vector<Datagram> kept;
  KcpEngine e(7, [&](std::vector<uint8_t>& d) { kept.push_back(std::move(d)); });
  e.set_headroom(14);
  e.set_stream(true);
  e.set_nodelay(1, 10, 2, 1);
  ASSERT_TRUE(e.send(std::vector<uint8_t>(3000, 'z')).ok());
  e.update(0);
  ASSERT_EQ(kept.size(), 3u);
  const std::vector<uint32_t> lens = {1376, 1376, 248};  // mtu 1400
  for (size_t i = 0; i < kept.size(); ++i) {
    ASSERT_GE(kept[i].size(), 14u);
    EXPECT_EQ(Datagram(kept[i].begin(), kept[i].begin() + 14), Datagram(14, 0)) << i;
    const Datagram rest(kept[i].begin() + 14, kept[i].end());
    EXPECT_EQ(parse(rest), (std::vector<Seg>{{kCmdPush, static_cast<uint32_t>(i), 128, lens[i]}})) << i;
  }
}

TEST(KcpInput, RejectsMalformedDatagrams) {
  struct Case {
    const char* name;
    Datagram data;
  };
  Datagram overrun = segment(7, kCmdPush, 0, 0, 128, 0, "hello");
  overrun.resize(overrun.size() - 1);
  const Case cases[] = {
      {"shorter than a header", Datagram(23, 0)},
      {"wrong conversation", segment(8, kCmdPush, 0, 0, 128, 0, "x")},
      {"unknown command", segment(7, 85, 0, 0, 128, 0, "x")},
      {"length beyond the datagram", overrun},
  };
  for (const Case& c : cases) {
    Captured e;
    EXPECT_FALSE(e.kcp.input(c.data).ok()) << c.name;
    EXPECT_EQ(e.kcp.peeksize(), -1) << c.name;
  }
  Captured e;
  EXPECT_TRUE(e.kcp.input(segment(7, kCmdPush, 0, 0, 128, 0, "x")).ok());
  EXPECT_EQ(e.kcp.peeksize(), 1);
}

// Data from the peer in any order, twice, at and past the window's edges:
// each segment is delivered once and in order, and acked while in the window.
TEST(KcpInput, ReorderedDuplicateAndOutOfWindowData) {
  const auto push = [](uint32_t sn, std::string_view d) { return segment(7, kCmdPush, sn, 0, 128, 0, d); };
  struct Case {
    const char* what;
    std::vector<Datagram> input;
    std::string delivered;
    std::vector<uint32_t> acked;
  };
  const Case cases[] = {
      {"reordered", {push(2, "c"), push(0, "a"), push(1, "b")}, "abc", {2, 0, 1}},
      {"a waiting one twice", {push(1, "b"), push(1, "B"), push(0, "a")}, "ab", {1, 1, 0}},
      {"a delivered one twice", {push(0, "a"), push(0, "A")}, "a", {0, 0}},
      {"the window's last sn", {push(127, "z")}, "", {127}},
      {"one past the window", {push(128, "z")}, "", {}},
      {"far behind, wrapped", {push(0xffffffffu, "z"), push(0, "a")}, "a", {0xffffffffu, 0}},
  };
  for (const Case& k : cases) {
    Captured c;
    c.kcp.update(0);
    for (const Datagram& d : k.input) ASSERT_TRUE(c.kcp.input(d).ok()) << k.what;
    std::string got;
    std::array<uint8_t, 16> out{};
    for (auto r = c.kcp.recv(out); r.ok(); r = c.kcp.recv(out)) got.append(out.begin(), out.begin() + *r);
    EXPECT_EQ(got, k.delivered) << k.what;
    c.kcp.flush();
    std::vector<uint32_t> acked;
    for (auto& [at, d] : c.sent)
      for (const Seg& sg : parse(d))
        if (sg.cmd == kCmdAck) acked.push_back(sg.sn);
    EXPECT_EQ(acked, k.acked) << k.what;
  }
}

// Acks in any order, twice, beyond what was sent, and a una ahead or behind:
// what stays unacked is exactly what the RTO resends.
TEST(KcpInput, AcksInAnyOrderLeaveExactlyTheUnackedSegments) {
  const auto ack = [](uint32_t sn, uint32_t una) { return segment(7, kCmdAck, sn, una, 128, 0); };
  struct Case {
    const char* what;
    std::vector<Datagram> input;
    std::vector<uint32_t> resent;
  };
  const Case cases[] = {
      {"out of order", {ack(3, 0), ack(1, 0)}, {0, 2, 4}},
      {"the same ack twice", {ack(3, 0), ack(3, 0)}, {0, 1, 2, 4}},
      {"beyond what was sent", {ack(9, 0)}, {0, 1, 2, 3, 4}},
      {"una over acked ones", {ack(3, 0), ack(1, 0), ack(2, 2)}, {4}},
      {"una far ahead", {ack(0, 1000)}, {}},
      {"una wrapped behind", {ack(0, 0xfffffff0u)}, {1, 2, 3, 4}},
  };
  for (const Case& k : cases) {
    Captured c;
    c.kcp.set_nodelay(1, 10, 0, 1);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.kcp.send(bytes("x")).ok());
    c.kcp.update(0);
    for (const Datagram& d : k.input) ASSERT_TRUE(c.kcp.input(d).ok()) << k.what;
    EXPECT_EQ(c.kcp.waitsnd(), k.resent.size()) << k.what;
    c.sent.clear();
    c.now = 300;  // past the first RTO of 200
    c.kcp.update(c.now);
    std::vector<uint32_t> resent;
    for (auto& [at, d] : c.sent)
      for (const Seg& sg : parse(d))
        if (sg.cmd == kCmdPush) resent.push_back(sg.sn);
    EXPECT_EQ(resent, k.resent) << k.what;
  }
}

TEST(KcpSend, StreamModeTopsUpTheLastSegment) {
  Captured c;
  c.kcp.set_stream(true);
  c.kcp.set_nodelay(1, 10, 2, 1);
  ASSERT_TRUE(c.kcp.send(bytes("ab")).ok());
  ASSERT_TRUE(c.kcp.send(bytes("cd")).ok());
  EXPECT_EQ(c.kcp.waitsnd(), 1u);
  c.kcp.update(0);
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(parse(c.sent[0].second), (std::vector<Seg>{{kCmdPush, 0, 128, 4}}));
}

TEST(KcpSend, FragmentLimit) {
  for (bool stream : {false, true}) {
    Captured c;
    c.kcp.set_stream(stream);
    ASSERT_TRUE(c.kcp.set_mtu(124).ok());  // mss 100
    EXPECT_TRUE(c.kcp.send(std::vector<uint8_t>(100 * 127)).ok()) << stream;
    EXPECT_FALSE(c.kcp.send(std::vector<uint8_t>(100 * 127 + 1)).ok()) << stream;
    if (stream) {
      // The top-up takes nothing here (the last segment is full), so the limit holds.
      EXPECT_EQ(c.kcp.waitsnd(), 127u);
    }
  }
}

TEST(KcpRecv, PeeksizeWaitsForWholeMessages) {
  Captured tx;
  ASSERT_TRUE(tx.kcp.set_mtu(124).ok());
  tx.kcp.set_window(32, 32);
  tx.kcp.set_nodelay(1, 10, 2, 1);
  ASSERT_TRUE(tx.kcp.send(std::vector<uint8_t>(250, 'x')).ok());  // 3 fragments
  tx.kcp.update(0);
  ASSERT_EQ(tx.sent.size(), 3u);  // one segment per mtu-sized datagram

  Captured rx;
  ASSERT_TRUE(rx.kcp.set_mtu(124).ok());
  EXPECT_TRUE(rx.kcp.input(tx.sent[0].second).ok());
  EXPECT_TRUE(rx.kcp.input(tx.sent[2].second).ok());
  EXPECT_EQ(rx.kcp.peeksize(), -1);
  std::vector<uint8_t> out(1000);
  EXPECT_FALSE(rx.kcp.recv(out).ok());
  EXPECT_TRUE(rx.kcp.input(tx.sent[1].second).ok());
  EXPECT_EQ(rx.kcp.peeksize(), 250);
  std::vector<uint8_t> small(249);
  EXPECT_FALSE(rx.kcp.recv(small).ok());
  auto n = rx.kcp.recv(out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 250u);
  EXPECT_EQ(rx.kcp.peeksize(), -1);
}

// Times at which the same segment leaves while every datagram is lost.
std::vector<uint32_t> resend_times(int nodelay) {
  Captured c;
  c.kcp.set_nodelay(nodelay, 10, 0, 1);
  EXPECT_TRUE(c.kcp.send(bytes("x")).ok());
  c.run_until(2000);
  std::vector<uint32_t> t;
  for (auto& [at, d] : c.sent) t.push_back(at);
  return t;
}

TEST(KcpRetransmit, BackOffDependsOnNoDelay) {
  // No-delay: RTO 200, then x1.5 each time (300, 450, 675), each resent when
  // due, not at the next 10 ms tick.
  EXPECT_EQ(resend_times(1), (std::vector<uint32_t>{0, 200, 500, 950, 1625}));
  // Normal: the first wait adds rto/8, then the RTO doubles.
  EXPECT_EQ(resend_times(0), (std::vector<uint32_t>{0, 225, 625, 1425}));
}

TEST(KcpRetransmit, RttEstimateAndBounds) {
  struct Case {
    int nodelay;
    std::vector<uint32_t> rtts;
    int32_t srtt;
    int32_t rttvar;
    uint32_t rto;
  };
  const Case cases[] = {
      {1, {100}, 100, 50, 300},
      {1, {100, 20}, 90, 57, 318},
      {1, {1, 1, 1, 1}, 1, 0, 5},      // no-delay floor
      {1, {8, 8, 8, 8}, 8, 1, 12},     // a steady round trip: no tick added
      {0, {1, 1, 1, 1}, 1, 0, 100},    // normal floor
      {1, {100000}, 100000, 50000, 60000},  // ceiling
      // The largest sample a peer's timestamp can give, twice: no overflow.
      {1, {0x7fffffff, 0x7fffffff}, 0x7fffffff, 805306367, 60000},
  };
  for (const Case& k : cases) {
    Captured c;
    c.kcp.set_nodelay(k.nodelay, 10, 0, 1);
    EXPECT_EQ(c.kcp.rto(), 200u);
    EXPECT_EQ(c.kcp.min_rto(), k.nodelay ? 5u : 100u);
    uint32_t sn = 0;
    for (uint32_t rtt : k.rtts) {
      ASSERT_TRUE(c.kcp.send(bytes("x")).ok());
      c.kcp.update(c.now);
      c.kcp.flush();
      c.now += rtt;
      c.kcp.update(c.now);
      ASSERT_TRUE(c.kcp.input(segment(7, kCmdAck, sn, sn + 1, 128, c.now - rtt)).ok());
      ++sn;
    }
    EXPECT_EQ(c.kcp.srtt(), k.srtt) << k.rtts.size();
    EXPECT_EQ(c.kcp.rttvar(), k.rttvar) << k.rtts.size();
    EXPECT_EQ(c.kcp.rto(), k.rto) << k.rtts.size();
    EXPECT_EQ(c.kcp.waitsnd(), 0u);
  }
}

TEST(KcpRetransmit, AdvancedClockGivesTheTrueRoundTrip) {
  // The ack comes in 40 ms after the send, between two updates: the sample
  // is 40 ms, not the time since the last update.
  Captured c;
  c.kcp.set_nodelay(1, 10, 0, 1);
  ASSERT_TRUE(c.kcp.send(bytes("x")).ok());
  c.kcp.update(100);
  c.kcp.advance_clock(140);
  c.kcp.advance_clock(120);  // never backwards
  ASSERT_TRUE(c.kcp.input(segment(7, kCmdAck, 0, 1, 128, 100)).ok());
  EXPECT_EQ(c.kcp.srtt(), 40);
  // A flush before the next update stamps segments with the advanced time.
  c.sent.clear();
  ASSERT_TRUE(c.kcp.send(bytes("y")).ok());
  c.kcp.flush();
  ASSERT_EQ(c.sent.size(), 1u);
  uint32_t ts;
  std::memcpy(&ts, &c.sent[0].second[8], 4);
  EXPECT_EQ(ts, 140u);
}

TEST(KcpRetransmit, FastResendAfterSkippingAcks) {
  Captured c;
  c.kcp.set_nodelay(1, 10, 2, 1);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(c.kcp.send(bytes("x")).ok());
  c.kcp.update(0);
  c.sent.clear();
  // Segments 1 and 2 arrive, 0 is lost: two acks beyond sn 0.
  c.now = 10;
  ASSERT_TRUE(c.kcp.input(segment(7, kCmdAck, 1, 0, 128, 0)).ok());
  ASSERT_TRUE(c.kcp.input(segment(7, kCmdAck, 2, 0, 128, 0)).ok());
  c.kcp.update(10);
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(parse(c.sent[0].second), (std::vector<Seg>{{kCmdPush, 0, 128, 1}}));
}

// The connection flushes between ticks only when input asks for it.
TEST(KcpFlush, InputWantsAFlushOnlyWhenWaitingWouldCost) {
  struct Case {
    const char* what;
    int sent_ahead;  // our segments in flight before the input
    std::vector<Datagram> input;
    bool wanted;
    std::vector<Datagram> earlier = {};  // input and flushed before
  };
  const auto push = [](uint32_t sn) { return segment(7, kCmdPush, sn, 0, 128, 0, "x"); };
  const auto ack = [](uint32_t sn) { return segment(7, kCmdAck, sn, sn + 1, 128, 0); };
  const Case cases[] = {
      {"a few acks in order wait", 0, {push(0), push(1), push(2)}, false},
      {"a datagram's worth of acks", 0, {push(0), push(1), push(2), push(3)}, true},
      {"data past a gap", 0, {push(0), push(2)}, true},
      {"the data that closes the gap", 0, {push(0)}, true, {push(1)}},
      {"data received twice", 0, {push(0), push(0)}, true},
      {"data beyond the window", 0, {push(5000)}, false},
      {"an ack with data still in flight", 2, {ack(0)}, true},
      {"an ack with nothing left in flight", 1, {ack(0)}, false},
  };
  for (const Case& k : cases) {
    Captured c;
    ASSERT_TRUE(c.kcp.set_mtu(100).ok());  // four acks fill a datagram
    c.kcp.update(0);
    for (int i = 0; i < k.sent_ahead; ++i) ASSERT_TRUE(c.kcp.send(bytes("data")).ok());
    for (const Datagram& d : k.earlier) ASSERT_TRUE(c.kcp.input(d).ok()) << k.what;
    c.kcp.flush();
    for (const Datagram& d : k.input) ASSERT_TRUE(c.kcp.input(d).ok()) << k.what;
    EXPECT_EQ(c.kcp.flush_wanted(), k.wanted) << k.what;
    c.kcp.flush();
    EXPECT_FALSE(c.kcp.flush_wanted()) << k.what;
  }
}

// A receive queue that filled up told the peer a zero window; the first
// read that makes room asks for a flush, so the peer hears of it now.
TEST(KcpFlush, ReadingFromAFullQueueWantsAFlush) {
  Captured c;
  c.kcp.update(0);
  for (uint32_t sn = 0; sn < c.kcp.rcv_wnd(); ++sn) ASSERT_TRUE(c.kcp.input(segment(7, kCmdPush, sn, 0, 128, 0, "x")).ok());
  c.kcp.flush();
  ASSERT_FALSE(c.kcp.flush_wanted());
  std::array<uint8_t, 8> out{};
  ASSERT_TRUE(c.kcp.recv(out).ok());
  EXPECT_TRUE(c.kcp.flush_wanted());
  c.sent.clear();
  c.kcp.flush();
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(parse(c.sent[0].second), (std::vector<Seg>{{kCmdWins, 0, 1, 0}}));
}

// Acks arrive many to a datagram: each one that passes a gap counts, but
// acks of segments sent before the gap's resend do not count against it.
TEST(KcpRetransmit, EverySkippingAckCountsOncePerTransmission) {
  Captured c;
  c.kcp.set_nodelay(1, 10, 2, 1);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(c.kcp.send(bytes("x")).ok());
  c.kcp.update(0);
  c.sent.clear();
  c.now = 10;
  Datagram two = segment(7, kCmdAck, 1, 0, 128, 0);
  const Datagram more = segment(7, kCmdAck, 2, 0, 128, 0);
  two.insert(two.end(), more.begin(), more.end());
  ASSERT_TRUE(c.kcp.input(two).ok());
  EXPECT_TRUE(c.kcp.flush_wanted());
  c.kcp.update(10);
  ASSERT_EQ(c.sent.size(), 1u);
  EXPECT_EQ(parse(c.sent[0].second), (std::vector<Seg>{{kCmdPush, 0, 128, 1}}));
  // Later acks of the first transmission round pass sn 0 again; its resend
  // at 10 may still be on its way, so it is not sent a third time.
  c.sent.clear();
  Datagram late = segment(7, kCmdAck, 3, 0, 128, 0);
  const Datagram later = segment(7, kCmdAck, 4, 0, 128, 0);
  late.insert(late.end(), later.begin(), later.end());
  ASSERT_TRUE(c.kcp.input(late).ok());
  c.kcp.flush();
  EXPECT_TRUE(c.sent.empty());
}

TEST(KcpCongestion, WindowOnlyWhenEnabled) {
  for (int nc : {1, 0}) {
    Captured c;
    c.kcp.set_nodelay(1, 10, 2, nc);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(c.kcp.send(bytes("x")).ok());
    // The congestion window starts at 0 and opens to 1 after the first flush.
    c.kcp.update(0);
    c.kcp.update(10);
    size_t pushes = 0;
    for (auto& [at, d] : c.sent)
      for (const Seg& s : parse(d)) pushes += s.cmd == kCmdPush;
    EXPECT_EQ(pushes, nc ? 20u : 1u) << nc;
  }
}

TEST(KcpProbe, ZeroWindowIsProbedWithBackOff) {
  Captured c;
  c.kcp.set_nodelay(1, 10, 0, 1);
  ASSERT_TRUE(c.kcp.send(bytes("x")).ok());
  c.kcp.update(0);
  ASSERT_TRUE(c.kcp.input(segment(7, kCmdAck, 0, 1, 0, 0)).ok());  // acked, window now 0
  c.sent.clear();
  std::vector<uint32_t> probes;
  uint32_t max_wait = 0;
  for (c.now = 0; c.now <= 600000; c.now += 10) {
    c.kcp.update(c.now);
    max_wait = std::max(max_wait, c.kcp.probe_wait());
  }
  for (auto& [at, d] : c.sent)
    for (const Seg& s : parse(d))
      if (s.cmd == kCmdWask) probes.push_back(at);
  ASSERT_GE(probes.size(), 4u);
  // The zero window is seen at the flush of 10 ms; then 7 s, x1.5 each time.
  EXPECT_EQ(probes[0], 7010u);
  EXPECT_EQ(probes[1], 17510u);
  EXPECT_EQ(probes[2], 33260u);
  EXPECT_EQ(max_wait, 120000u);
  EXPECT_EQ(probes.back() - probes[probes.size() - 2], 120000u);

  // The peer answers a probe by telling its window.
  Captured peer(7);
  peer.kcp.update(0);
  ASSERT_TRUE(peer.kcp.input(segment(7, kCmdWask, 0, 0, 128, 0)).ok());
  peer.kcp.update(100);
  ASSERT_EQ(peer.sent.size(), 1u);
  EXPECT_EQ(parse(peer.sent[0].second), (std::vector<Seg>{{kCmdWins, 0, 128, 0}}));
}

TEST(KcpCheck, NextUpdateTime) {
  Captured c;
  c.kcp.set_nodelay(1, 10, 0, 1);
  EXPECT_EQ(c.kcp.check(5), 5u);  // before the first update
  c.kcp.update(0);
  EXPECT_EQ(c.kcp.check(3), 10u);
  ASSERT_TRUE(c.kcp.send(bytes("x")).ok());
  c.kcp.update(10);
  EXPECT_EQ(c.kcp.check(15), 20u);
  EXPECT_EQ(c.kcp.check(20), 20u);
  // Near the wrap of the u32 clock the distance still counts.
  Captured w;
  w.kcp.update(0xfffffffau);
  EXPECT_EQ(w.kcp.check(0xfffffffbu), 0xfffffffau + 100u);
}

// A time-out between two ticks: check names it, update resends then, and
// neither repeats it; a segment acked before its time-out stays unsent.
TEST(KcpCheck, TimeOutsBetweenTicksAreResentWhenDue) {
  for (const bool acked : {false, true}) {
    Captured c;
    c.kcp.set_nodelay(1, 150, 0, 1);  // ticks at 0, 150, 300; RTO 200
    ASSERT_TRUE(c.kcp.send(bytes("x")).ok());
    c.kcp.update(0);
    ASSERT_EQ(c.sent.size(), 1u);
    c.kcp.update(150);
    // Acked after the last flush: the time-out it leaves is early, never late.
    if (acked) {
      ASSERT_TRUE(c.kcp.input(segment(7, kCmdAck, 0, 1, 128, 0)).ok());
    }
    EXPECT_EQ(c.kcp.check(160), 200u) << acked;
    EXPECT_FALSE(c.kcp.update(199)) << acked;
    c.now = 200;
    EXPECT_TRUE(c.kcp.update(200)) << acked;
    ASSERT_EQ(c.sent.size(), acked ? 1u : 2u);
    if (!acked) {
      EXPECT_EQ(parse(c.sent[1].second), (std::vector<Seg>{{kCmdPush, 0, 128, 1}}));
    }
    // The next time-out is 300 ms on: the tick comes first.
    EXPECT_EQ(c.kcp.check(200), 300u) << acked;
    EXPECT_FALSE(c.kcp.update(201)) << acked;
    EXPECT_EQ(c.sent.size(), acked ? 1u : 2u);
  }
}

// Two engines over a link that loses, duplicates and reorders datagrams.
struct LinkCase {
  const char* name;
  int loss_pct;
  int dup_pct;
  uint32_t max_delay;  // ms; random delay per datagram reorders them
};

class KcpLink : public ::testing::TestWithParam<LinkCase> {};

TEST_P(KcpLink, DeliversExactBytesInOrder) {
  const LinkCase p = GetParam();
  std::mt19937 rng(1234);
  std::multimap<uint32_t, std::pair<int, Datagram>> wire;  // arrival time -> (to, datagram)
  uint32_t now = 0xfffff000u;  // crosses the u32 wrap on the way
  auto link = [&](int to) {
    return [&, to](std::span<const uint8_t> d) {
      if (static_cast<int>(rng() % 100) < p.loss_pct) return;
      int copies = static_cast<int>(rng() % 100) < p.dup_pct ? 2 : 1;
      for (int i = 0; i < copies; ++i)
        wire.emplace(now + 1 + rng() % p.max_delay, std::make_pair(to, Datagram(d.begin(), d.end())));
    };
  };
  KcpEngine a(42, link(1));
  KcpEngine b(42, link(0));
  for (KcpEngine* e : {&a, &b}) {
    e->set_stream(true);
    ASSERT_TRUE(e->set_mtu(1200).ok());
    e->set_window(128, 128);
    e->set_nodelay(1, 10, 2, 1);
  }
  std::vector<uint8_t> payload(300000);
  for (auto& x : payload) x = static_cast<uint8_t>(rng());
  std::vector<uint8_t> got;
  size_t offset = 0;
  std::vector<uint8_t> buf(4096);
  for (int step = 0; step < 200000 && got.size() < payload.size(); ++step, ++now) {
    while (offset < payload.size() && a.waitsnd() < 256) {
      size_t n = std::min<size_t>(5000, payload.size() - offset);
      ASSERT_TRUE(a.send(std::span(payload).subspan(offset, n)).ok());
      offset += n;
    }
    while (!wire.empty() && static_cast<int32_t>(now - wire.begin()->first) >= 0) {
      auto [to, d] = wire.begin()->second;
      wire.erase(wire.begin());
      ASSERT_TRUE((to == 0 ? a : b).input(d).ok());
    }
    a.update(now);
    b.update(now);
    for (int n = b.peeksize(); n >= 0; n = b.peeksize()) {
      auto r = b.recv(buf);
      ASSERT_TRUE(r.ok());
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
  }
  ASSERT_EQ(got.size(), payload.size()) << p.name;
  EXPECT_TRUE(got == payload) << p.name;
}

INSTANTIATE_TEST_SUITE_P(Faults, KcpLink,
                         ::testing::Values(LinkCase{"clean", 0, 0, 1}, LinkCase{"reorder", 0, 0, 30},
                                           LinkCase{"loss 10", 10, 0, 5}, LinkCase{"duplicate", 0, 20, 5},
                                           LinkCase{"all", 20, 10, 40}),
                         [](const auto& param_info) {
                           std::string n = param_info.param.name;
                           std::replace(n.begin(), n.end(), ' ', '_');
                           return n;
                         });

}  // namespace
}  // namespace kcp_sys
