/*
 * Drives whole endpoints through handshake, transfer, close, time-outs and floods on a manual
 * clock, so that a minute of waiting takes no real minute and retry times can be compared exactly.
 * One fixture joins two endpoints by an in-memory link that can lose, double and delay packets; in
 * the other the test plays the peer, injecting control packets and reading the answers. Coroutines
 * are spawned on the fixture's io_context and move on when its clock is run, leaving their results
 * in optionals that the test then inspects. The last tests cover the log gate and the
 * configuration factories.
 */
#include "kcp-sys/endpoint.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "kcp-sys/log_gate.hpp"
#include "tests/kcp-sys/manual_timer_clock.hpp"

namespace kcp_sys {
namespace {

using namespace std::chrono_literals;
using kmr_common::Bytes;
using testing::ManualTimerClock;

// One packet put on the link, noted before faults apply: a lost packet is listed, and a doubled
// one is listed once. Blackholed packets are not listed.
struct Sent {
  SteadyTime at;
  int from;  // 0 = a, 1 = b
  ConnId id;
  uint8_t flag;
  size_t payload;
};

// The percentages are out of 100. A delay is drawn from 0 up to but not including max_delay_ms, so
// 50 gives 0 to 49 ms.
struct LinkFaults {
  int loss_pct = 0;
  int dup_pct = 0;
  int max_delay_ms = 0;
};

// Two endpoints joined by an in-memory link on a manual clock.
struct Pair {
  asio::io_context ctx;
  std::shared_ptr<ManualTimerClock> clock = std::make_shared<ManualTimerClock>();
  // Optional so that a test can destroy one endpoint while the link, the clock and the other
  // endpoint live on.
  std::optional<KcpEndpoint> a, b;
  LinkFaults faults;
  // The fixed seed makes a run repeatable. Tests that draw payload bytes from it also shift the
  // faults that follow.
  std::mt19937 rng{99};
  std::vector<Sent> sent;
  // Packets that reach nobody (answers to spoofed senders).
  std::function<bool(const KcpPacket&)> blackhole;

  Pair() {
    a.emplace(ctx.get_executor(), clock);
    b.emplace(ctx.get_executor(), clock);
  }
  // The endpoints go first; the zero-length run then gives coroutines waiting on them a turn to
  // finish while the context and this Pair, to which the pump loops hold a raw pointer, still
  // exist.
  ~Pair() {
    a.reset();
    b.reset();
    clock->run_for(ctx, Duration{});
    clock->clear();
  }
  // Kept apart from the constructor so that a test can set faults, a blackhole or a config factory
  // before the first packet moves. Call it once, since pump moves the output receivers out of the
  // endpoints.
  void start() {
    a->run();
    b->run();
    pump(0, *a, *b);
    pump(1, *b, *a);
  }
  void pump(int from, KcpEndpoint& src, KcpEndpoint& dst) {
    asio::co_spawn(ctx, pump_loop(this, from, std::move(*src.take_output_receiver()), dst.input_sender()),
                   asio::detached);
  }
  // The channel ends are taken by value because the coroutine outlives the pump call that starts
  // it. It returns when the source's output channel ends.
  static asio::awaitable<void> pump_loop(Pair* self, int from, Receiver<KcpPacket> rx, Sender<KcpPacket> tx) {
    for (;;) {
      std::optional<KcpPacket> p = co_await rx.receive();
      if (!p) co_return;
      self->deliver(from, *p, tx);
    }
  }
  void deliver(int from, const KcpPacket& p, const Sender<KcpPacket>& tx) {
    if (blackhole && blackhole(p)) return;
    sent.push_back({clock->now(), from, p.ids(), p.flag(), p.payload().size()});
    // The draw is 0 to 99, so 0 percent never loses a packet and 100 percent always does.
    if (static_cast<int>(rng() % 100) < faults.loss_pct) return;
    const int copies = static_cast<int>(rng() % 100) < faults.dup_pct ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      std::vector<uint8_t> raw(p.bytes().begin(), p.bytes().end());
      // The test for zero also guards the modulo. Each copy draws its own delay, so duplicates can
      // arrive apart and later packets can overtake earlier ones.
      const int delay = faults.max_delay_ms ? static_cast<int>(rng() % faults.max_delay_ms) : 0;
      if (delay == 0) {
        (void)tx.try_send(KcpPacket::ensure_header(std::move(raw)));
      } else {
        // The callback owns copies of the sender and the bytes, since p is gone by the time the
        // clock reaches it. A refused try_send simply counts as one more loss.
        clock->schedule(clock->now() + std::chrono::milliseconds(delay), ctx.get_executor(),
                        [tx, raw]() { (void)tx.try_send(KcpPacket::ensure_header(raw)); });
      }
    }
  }
  void run_for(Duration d) { clock->run_for(ctx, d); }
  size_t count(int from, uint8_t flag) const {
    size_t n = 0;
    for (const Sent& s : sent) n += s.from == from && s.flag == flag;
    return n;
  }
};

template <class T>
asio::awaitable<void> store(asio::awaitable<T> op, std::optional<T>* out) {
  // The optional is filled only once the operation has completed, so testing it tells whether the
  // coroutine is done. It has to outlive the coroutine, which writes through a plain pointer.
  T v = co_await std::move(op);
  out->emplace(std::move(v));
}
template <class T>
void spawn_into(asio::io_context& ctx, asio::awaitable<T> op, std::optional<T>& out) {
  asio::co_spawn(ctx, store(std::move(op), &out), asio::detached);
}

// Runs a coroutine to completion on the pair's context, advancing the clock.
template <class T>
std::optional<T> drive(Pair& p, asio::awaitable<T> op, Duration limit = 120s) {
  std::optional<T> out;
  spawn_into(p.ctx, std::move(op), out);
  // The limit is clock time, stepped by 10 ms. An empty result means that the operation had not
  // finished by then.
  for (Duration passed{}; !out && passed < limit; passed += 10ms) p.run_for(10ms);
  return out;
}

struct Connected {
  std::optional<KcpConnStream> client, server;
};

Connected connect_pair(Pair& p) {
  Connected c;
  std::optional<kmr_common::Result<KcpConnStream>> acc;
  // The accept is already waiting when the connect starts. The connecting side can finish first,
  // so the server side gets up to 100 x 10 ms more below; a side that failed stays empty in the
  // result.
  spawn_into(p.ctx, p.b->accept(), acc);
  auto r = drive(p, p.a->connect(0, 0, Bytes(), 5s));
  if (r && r->ok()) c.client.emplace(std::move(**r));
  for (int i = 0; i < 100 && !acc; ++i) p.run_for(10ms);
  if (acc && acc->ok()) c.server.emplace(std::move(**acc));
  return c;
}

// The shared pointer lives in the coroutine's frame and keeps the data alive until the write is
// over, even if the caller lets go at once. The stream is a reference and must outlive the write.
asio::awaitable<kmr_common::Status> write_all(KcpConnStream& s, std::shared_ptr<std::vector<uint8_t>> data) {
  kmr_common::Status st = co_await s.write(*data);
  co_return st;
}

// Gathers reads of up to 7000 bytes until at least n have come; the last read may bring more than
// asked for. The first failed read ends it with that error, and the bytes gathered so far are
// dropped.
asio::awaitable<kmr_common::Result<std::vector<uint8_t>>> read_n(KcpConnStream& s, size_t n) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(7000);
  while (out.size() < n) {
    auto r = co_await s.read(buf);
    if (!r.ok()) co_return r.error_value();
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
  }
  co_return out;
}

TEST(KcpEndpoint, HandshakeAndExactBytesOverFaultyLink) {
  struct Case {
    const char* name;
    LinkFaults faults;
  };
  const Case cases[] = {{"clean", {}}, {"lossy", {10, 5, 20}}, {"harsh", {25, 15, 50}}};
  for (const Case& k : cases) {
    Pair p;
    p.faults = k.faults;
    p.start();
    Connected c = connect_pair(p);
    ASSERT_TRUE(c.client && c.server) << k.name;
    EXPECT_EQ(c.client->conn_id().src_session_id, 0u);
    // Both sides name the connection by the same id; it is not mirrored between them.
    EXPECT_EQ(c.client->conn_id(), c.server->conn_id());

    std::vector<uint8_t> up(200000), down(30000);
    for (auto& x : up) x = static_cast<uint8_t>(p.rng());
    for (auto& x : down) x = static_cast<uint8_t>(p.rng());
    // Both writers start before either reader, so the two directions compete for the link and acks
    // travel alongside data.
    asio::co_spawn(p.ctx, write_all(*c.client, std::make_shared<std::vector<uint8_t>>(up)), asio::detached);
    asio::co_spawn(p.ctx, write_all(*c.server, std::make_shared<std::vector<uint8_t>>(down)), asio::detached);
    auto got_up = drive(p, read_n(*c.server, up.size()));
    auto got_down = drive(p, read_n(*c.client, down.size()));
    ASSERT_TRUE(got_up && got_up->ok()) << k.name;
    ASSERT_TRUE(got_down && got_down->ok()) << k.name;
    EXPECT_TRUE(**got_up == up) << k.name;
    EXPECT_TRUE(**got_down == down) << k.name;
  }
}

TEST(KcpEndpoint, ConnectingSideDoesNotQueueItsOwnConnection) {
  Pair p;
  p.start();
  Connected c = connect_pair(p);
  ASSERT_TRUE(c.client && c.server);
  EXPECT_EQ(p.a->accept_backlog(), 0u);
  EXPECT_EQ(p.b->accept_backlog(), 0u);
  // An accept on the connecting side finds nothing to hand out.
  std::optional<kmr_common::Result<KcpConnStream>> acc;
  // The accept must still be pending after 3 s: the connection this side opened itself is not
  // offered to it.
  spawn_into(p.ctx, p.a->accept(), acc);
  p.run_for(3s);
  EXPECT_FALSE(acc);
}

TEST(KcpEndpoint, CloseReachesPeerAndClearsState) {
  Pair p;
  p.start();
  Connected c = connect_pair(p);
  ASSERT_TRUE(c.client && c.server);
  const ConnId id = c.client->conn_id();
  asio::co_spawn(p.ctx, write_all(*c.client, std::make_shared<std::vector<uint8_t>>(5000, 7)), asio::detached);
  // Gives the writer time to hand over its 5000 bytes before the shutdown. They must still reach
  // the peer afterwards.
  p.run_for(100ms);
  c.client->shutdown();
  auto got = drive(p, read_n(*c.server, 5000));
  ASSERT_TRUE(got && got->ok());
  p.run_for(100ms);
  EXPECT_EQ(p.a->state_of(id), KcpFsm::LocalClosed);
  EXPECT_EQ(p.b->state_of(id), KcpFsm::PeerClosed);
  // With the 5000 bytes consumed, a further read reports the end as an error, not as zero bytes.
  auto end = drive(p, read_n(*c.server, 1));
  ASSERT_TRUE(end);
  ASSERT_FALSE(end->ok());
  EXPECT_EQ(end->error(), "stream closed");

  // The second close completes the exchange. The side that closed last forgets the state at once,
  // while the first keeps it as Closed, with its connection already gone, until the reaper comes
  // by; 11 s is longer than the 10 s between passes.
  c.server->shutdown();
  p.run_for(100ms);
  EXPECT_EQ(p.b->state_of(id), std::nullopt);
  EXPECT_EQ(p.a->state_of(id), KcpFsm::Closed);
  EXPECT_FALSE(p.a->has_connection(id));
  p.run_for(11s);
  EXPECT_EQ(p.a->state_of(id), std::nullopt);
  EXPECT_FALSE(p.b->has_connection(id));
}

// One endpoint whose peer is the test itself.
struct Lone {
  // The members build on each other in this order: the endpoint needs the context and clock, and
  // both channel ends come from the endpoint. It starts running only after they have been taken.
  asio::io_context ctx;
  std::shared_ptr<ManualTimerClock> clock = std::make_shared<ManualTimerClock>();
  KcpEndpoint ep{ctx.get_executor(), clock};
  Sender<KcpPacket> in = ep.input_sender();
  Receiver<KcpPacket> out = std::move(*ep.take_output_receiver());
  Lone() { ep.run(); }
  ~Lone() { clock->clear(); }
  // Merely queues the packet; the endpoint handles it when the clock is next run.
  void inject(uint8_t flag, ConnId id = {7, 0, 0}) { (void)in.try_send(control_packet(flag, id)); }
  std::vector<std::pair<SteadyTime, KcpPacket>> drain() {
    std::vector<std::pair<SteadyTime, KcpPacket>> got;
    // Packets are stamped with the time of draining, not of leaving, so exact times need a drain
    // after every small step, as collect_for does.
    for (auto p = out.try_receive(); p.value; p = out.try_receive()) got.emplace_back(clock->now(), std::move(*p.value));
    return got;
  }
  // Runs in 1 ms steps, collecting output with its time.
  std::vector<std::pair<SteadyTime, KcpPacket>> collect_for(Duration d) {
    // A run of no length picks up what is due right now, so a first packet is stamped with the
    // starting time and not 1 ms late.
    clock->run_for(ctx, Duration{});
    std::vector<std::pair<SteadyTime, KcpPacket>> got = drain();
    for (Duration t{}; t < d; t += 1ms) {
      clock->run_for(ctx, 1ms);
      for (auto& x : drain()) got.push_back(std::move(x));
    }
    return got;
  }
};

TEST(KcpEndpoint, PingAnswers) {
  Lone l;
  l.inject(flags::PING);  // no state
  l.clock->run_for(l.ctx, 1ms);
  auto got = l.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.flag(), 0x10);
  EXPECT_EQ(got[0].second.ids(), (ConnId{7, 0, 0}));

  l.inject(flags::SYN);
  l.clock->run_for(l.ctx, 1ms);
  // Throws away the answer to the SYN, so that the next drain holds the ping's answer alone.
  l.drain();
  l.inject(flags::PING);  // SynReceived is live
  l.clock->run_for(l.ctx, 1ms);
  got = l.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second.flag(), 0x60);
  EXPECT_EQ(l.ep.state_of({7, 0, 0}), KcpFsm::SynReceived);
}

TEST(KcpEndpoint, FirstPacketRules) {
  Lone l;
  // A SYN combined with any of these draws one RST and leaves no state behind, which is why the
  // same ids serve for every round.
  for (uint8_t extra : {flags::ACK, flags::FIN, flags::DATA}) {
    l.inject(flags::SYN | extra, {9, 0, 0});
    l.clock->run_for(l.ctx, 1ms);
    auto got = l.drain();
    ASSERT_EQ(got.size(), 1u) << int(extra);
    EXPECT_EQ(got[0].second.flag(), flags::RST);
    EXPECT_EQ(l.ep.state_of({9, 0, 0}), std::nullopt);
  }
  // An RST for an unknown connection stays unanswered; otherwise two endpoints could go on
  // resetting each other.
  l.inject(flags::RST, {9, 0, 0});
  l.clock->run_for(l.ctx, 1ms);
  EXPECT_TRUE(l.drain().empty());
}

TEST(KcpEndpoint, SynAckRetriesThenReap) {
  Lone l;
  l.inject(flags::SYN);
  auto got = l.collect_for(30s);
  size_t synacks = 0;
  for (auto& [at, p] : got) synacks += p.flag() == (flags::SYN | flags::ACK);
  EXPECT_EQ(synacks, 11u);  // the answer plus ten retransmissions
  EXPECT_EQ(l.ep.state_of({7, 0, 0}), KcpFsm::SynReceived);
  // Last packet at t=0: still there at 60 s, gone after the first pass past it.
  l.clock->run_for(l.ctx, 30s - 1ms);
  // The clock is now at 59.999 s. The 11 s that follow take it past the pass at 70 s, the first to
  // find the state older than 60 s.
  EXPECT_EQ(l.ep.state_of({7, 0, 0}), KcpFsm::SynReceived);
  l.clock->run_for(l.ctx, 11s);
  EXPECT_EQ(l.ep.state_of({7, 0, 0}), std::nullopt);
}

TEST(KcpEndpoint, ReaperKeepsExactlySixtySeconds) {
  Lone l;
  // The reaper passes at 0, 10, 20 ... s; touch the state at 0 so a pass lands on 60 s.
  l.inject(flags::SYN);
  l.clock->run_for(l.ctx, 60s);
  // Makes sure that the edge is really hit: the pass at 60 s sees an age of exactly 60 s and keeps
  // the state, and the pass at 70 s removes it.
  ASSERT_EQ(l.ep.last_packet_elapsed({7, 0, 0}), Duration(60s));
  EXPECT_EQ(l.ep.state_of({7, 0, 0}), KcpFsm::SynReceived);
  l.clock->run_for(l.ctx, 10s);
  EXPECT_EQ(l.ep.state_of({7, 0, 0}), std::nullopt);
}

TEST(KcpEndpoint, ConnectRetriesAndTimesOut) {
  Lone l;
  std::optional<kmr_common::Result<KcpConnStream>> result;
  const SteadyTime start = l.clock->now();
  spawn_into(l.ctx, l.ep.connect(0, 0, Bytes(), 1s), result);
  // Collecting goes on 500 ms past the time-out, so a SYN sent after giving up would show.
  auto got = l.collect_for(1500ms);
  std::vector<Duration> times;
  for (auto& [at, p] : got) {
    EXPECT_EQ(p.flag(), flags::SYN);
    times.push_back(at - start);
  }
  // The wait grows by half each time: 250 ms, then 375 ms. The next would be 562.5 ms, ending at
  // 1187.5 ms, after the 1 s time-out.
  EXPECT_EQ(times, (std::vector<Duration>{0ms, 250ms, 625ms}));
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), "Connect timeout");
  EXPECT_EQ(got.empty() ? std::nullopt : l.ep.state_of(got[0].second.ids()), std::nullopt);
}

TEST(KcpEndpoint, AcceptBacklogFullResetsThe65th) {
  Lone l;
  for (uint32_t conv = 1; conv <= 65; ++conv) {
    l.inject(flags::SYN, {conv, 0, 0});
    // Completes the handshake, which moves the connection into the accept queue. Nobody accepts,
    // so 64 fill it and the 65th is reset and forgotten, leaving the earlier ones as they were.
    l.inject(flags::ACK | flags::DATA, {conv, 0, 0});
  }
  l.clock->run_for(l.ctx, 1ms);
  auto got = l.drain();
  size_t rst = 0;
  for (auto& [at, p] : got) {
    if (p.flag() == flags::RST) {
      ++rst;
      EXPECT_EQ(p.ids().conv, 65u);
    }
  }
  EXPECT_EQ(rst, 1u);
  EXPECT_EQ(l.ep.accept_backlog(), 64u);
  EXPECT_EQ(l.ep.state_of({65, 0, 0}), std::nullopt);
  EXPECT_EQ(l.ep.state_of({64, 0, 0}), KcpFsm::Established);
}

// Spoofed SYNs (each with a full-size payload) never grow the endpoint past
// the half-open cap, and a real peer still gets through.
TEST(KcpEndpoint, SynFloodHoldsAtTheHalfOpenCap) {
  Pair p;
  constexpr uint32_t kSpoofed = 1'000'000;
  constexpr uint32_t kFlood = 100'000;
  // The subtraction is unsigned, so a conv below kSpoofed wraps to a huge value and one comparison
  // checks both ends of the range: 999999 gives 4294967295. The state check spares a real
  // connection of endpoint a whose conv happens to fall inside the range.
  p.blackhole = [&p](const KcpPacket& k) {
    return k.ids().conv - kSpoofed < kFlood && !p.a->state_of(k.ids());
  };
  p.start();
  const std::vector<uint8_t> payload(1200, 0xab);
  Sender<KcpPacket> to_b = p.b->input_sender();
  for (uint32_t i = 0; i < kFlood;) {
    // Half the channel's capacity goes in before the endpoint gets a turn to empty it, so no send
    // is refused.
    for (size_t batch = 0; batch < kEndpointChannelCapacity / 2 && i < kFlood; ++batch, ++i) {
      KcpPacket syn = KcpPacket::from_payload(payload);
      syn.set(flags::SYN, true);
      syn.set_ids({kSpoofed + i, 0, 0});
      ASSERT_EQ(to_b.try_send(std::move(syn)), SendResult::ok);
    }
    // No clock time passes during the flood, so the reaper cannot be what keeps the count down:
    // the cap has to hold by evicting.
    p.run_for(Duration{});
  }
  p.run_for(1ms);
  EXPECT_EQ(p.b->half_open_count(), kMaxHalfOpen);
  EXPECT_EQ(p.b->state_count(), kMaxHalfOpen);
  EXPECT_EQ(p.b->state_of({kSpoofed, 0, 0}), std::nullopt) << "the oldest went first";
  EXPECT_EQ(p.b->state_of({kSpoofed + kFlood - 1, 0, 0}), KcpFsm::SynReceived);

  auto c = connect_pair(p);
  ASSERT_TRUE(c.client && c.server);
  // The real connection is established and no longer half-open, so it may come on top of the cap.
  EXPECT_LE(p.b->state_count(), kMaxHalfOpen + 1);
  EXPECT_LE(p.b->half_open_count(), kMaxHalfOpen);
}

TEST(KcpEndpoint, DroppingTheEndpointEndsAcceptAndStreams) {
  Pair p;
  p.start();
  Connected c = connect_pair(p);
  ASSERT_TRUE(c.client && c.server);
  std::optional<kmr_common::Result<KcpConnStream>> acc;
  spawn_into(p.ctx, p.b->accept(), acc);
  p.run_for(10ms);
  p.b.reset();
  p.run_for(10ms);
  ASSERT_TRUE(acc);
  EXPECT_EQ(acc->error(), "Shutdown");
  // The stream object outlives its endpoint, and reading from it ends with an error instead of
  // waiting for ever.
  auto r = drive(p, read_n(*c.server, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->error(), "stream closed");
  // No FIN left the dropped side.
  EXPECT_EQ(p.count(1, flags::FIN), 0u);
}

// The counter grows after a write has been accepted, so a test can read it to see how far the
// writer got before it stalled. Both the stream and the counter must outlive the coroutine.
asio::awaitable<void> write_chunks(KcpConnStream* s, size_t total, size_t* written) {
  std::vector<uint8_t> chunk(10000, 9);
  while (*written < total) {
    kmr_common::Status st = co_await s->write(chunk);
    if (!st.ok()) co_return;
    *written += chunk.size();
  }
}

TEST(KcpEndpoint, SendLoopHoldsBackWhileThePeerDoesNotAck) {
  Lone l;
  std::optional<kmr_common::Result<KcpConnStream>> result;
  spawn_into(l.ctx, l.ep.connect(0, 0, Bytes(), 1s), result);
  l.clock->run_for(l.ctx, Duration{});
  auto syn = l.drain();
  ASSERT_EQ(syn.size(), 1u);
  // The connecting side picks its own conv, so the test learns the ids from the SYN before it can
  // answer.
  const ConnId id = syn[0].second.ids();
  l.inject(flags::SYN | flags::ACK, id);
  l.clock->run_for(l.ctx, 1ms);
  ASSERT_TRUE(result && result->ok());
  KcpConnStream stream = std::move(**result);
  size_t written = 0;
  asio::co_spawn(l.ctx, write_chunks(&stream, 6000000, &written), asio::detached);
  // The peer never acknowledges; whatever the engine sends is lost.
  for (int i = 0; i < 200; ++i) {
    l.clock->run_for(l.ctx, 10ms);
    // Emptying the output each time keeps that channel from filling, so the hold-back seen below
    // comes from the missing acks.
    l.drain();
  }
  auto conn = l.ep.connection(id);
  ASSERT_TRUE(conn);
  // At most twice the send window waits in the engine, plus the chunk being added.
  EXPECT_LE(conn->waitsnd(), 2048u + 127u);
  EXPECT_GT(conn->waitsnd(), 1024u);
  // The rest queues in the 128-buffer send channel, then the writer waits.
  EXPECT_LT(written, 6000000u);
}

// More than two send windows of data arrive within half a tick: a write
// larger than the held-back limit leaves at once, acks leave as soon as they
// fill a datagram and the acked window is refilled at once, not once per
// 10 ms tick.
TEST(KcpEndpoint, AcksTurnTheWindowOverBetweenTicks) {
  Pair p;
  p.start();
  Connected c = connect_pair(p);
  ASSERT_TRUE(c.client && c.server);
  // 3145728 bytes at 1176 per segment make 2675 segments, more than two windows of 1024.
  const size_t n = size_t{3} << 20;
  auto data = std::make_shared<std::vector<uint8_t>>(n);
  // The product alone repeats every 256 bytes; adding the block number makes neighbouring
  // 4096-byte blocks differ, so misplaced data shows.
  for (size_t i = 0; i < n; ++i) (*data)[i] = static_cast<uint8_t>(i * 31 + i / 4096);
  std::optional<kmr_common::Status> wrote;
  spawn_into(p.ctx, write_all(*c.client, data), wrote);
  std::optional<kmr_common::Result<std::vector<uint8_t>>> got;
  spawn_into(p.ctx, read_n(*c.server, n), got);
  // The link adds no delay, so round trips cost no clock time. Waiting for a tick at each window
  // would need far more than these 5 ms.
  p.run_for(5ms);
  ASSERT_TRUE(got && got->ok());
  EXPECT_TRUE(**got == *data);
}

TEST(KcpRateGate, CountsEventsBetweenLines) {
  LogGate gate{kLogGatePeriod};
  const SteadyTime t0{std::chrono::hours(5)};
  EXPECT_EQ(gate.check(t0), std::optional<uint64_t>(1));
  for (int i = 1; i < 100; ++i) EXPECT_EQ(gate.check(t0 + std::chrono::milliseconds(i * 10)), std::nullopt);
  // The 99 events held back since the first line plus this one make 100. The event at 6 s comes
  // only one second after this line and is held back again.
  EXPECT_EQ(gate.check(t0 + 5s), std::optional<uint64_t>(100));
  EXPECT_EQ(gate.check(t0 + 6s), std::nullopt);
}

TEST(KcpConfig, Factories) {
  KcpConfig d = default_kcp_config(5);
  EXPECT_EQ(d.mtu, 1200u);
  EXPECT_EQ(d.snd_wnd, 1024u);
  EXPECT_EQ(d.rcv_wnd, 1024u);
  EXPECT_EQ(d.nodelay, 1u);
  EXPECT_EQ(d.interval, 10u);
  EXPECT_EQ(d.resend, 2u);
  EXPECT_EQ(d.nc, 1u);
  EXPECT_EQ(d.conv, 5u);
  KcpConfig cc = kcp_congestion_config(5);
  EXPECT_EQ(cc.nc, 0u);
  cc.nc = 1;
  // Equality after this one change shows that the two configurations differ in nc alone.
  EXPECT_EQ(cc, d);

  auto clock = std::make_shared<ManualTimerClock>();
  KcpConfig fast = d;
  fast.interval = 5;
  auto ctl = KcpControl::create(fast, clock);
  ASSERT_TRUE(ctl.ok());
  EXPECT_EQ((*ctl)->engine().interval(), 5u);  // below the engine's own 10 ms floor
  // The mtu of 1200 less the 24-byte segment header.
  EXPECT_EQ((*ctl)->engine().mss(), 1176u);
  KcpConfig bad = d;
  // Smaller than the segment header itself, so no data could fit and creation must fail.
  bad.mtu = 20;
  EXPECT_FALSE(KcpControl::create(bad, clock).ok());
}

TEST(KcpConfig, FactoryAppliesToNewConnections) {
  Pair p;
  // Set on one endpoint only, before it starts. Each side configures its own end, so the same
  // connection runs with nc 1 on a and nc 0 on b.
  p.b->set_config_factory(kcp_congestion_config);
  p.start();
  Connected c = connect_pair(p);
  ASSERT_TRUE(c.client && c.server);
  EXPECT_EQ(p.a->connection(c.client->conn_id())->config().nc, 1u);
  EXPECT_EQ(p.b->connection(c.server->conn_id())->config().nc, 0u);
}

}  // namespace
}  // namespace kcp_sys
