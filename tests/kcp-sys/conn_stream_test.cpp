/*
 * Checks the size helpers, the batch channel operations and KcpConnStream without a real
 * connection. Harness puts a stream between two bare channels: tests push into to_reader.first
 * what the stream reads, and drop channel ends to act out a closed connection. Coroutines run on
 * ctx inside the calling thread, so the results are ready once run() returns.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kcp-sys/stream.hpp"
#include "tests/kcp-sys/manual_timer_clock.hpp"

namespace kcp_sys {
namespace {

using kmr_common::Bytes;

TEST(KcpConnSizes, ChunkAndReserve) {
  struct Case {
    uint32_t mss, snd, rcv;
    size_t chunk;
  };
  // The last row expects the smaller window, 32 segments of 1176 bytes, to set the size; in the
  // second, 100 x 4 = 400 is raised to 1024.
  const Case cases[] = {
      {1176, 1024, 1024, 149352},  // 1176 x 127: a 300000-byte write is three engine sends
      {100, 4, 1024, 1024},        // the floor
      {1176, 32, 128, 1176 * 32},
  };
  for (const Case& c : cases) EXPECT_EQ(kcp_chunk_size(c.mss, c.snd, c.rcv), c.chunk) << c.mss << "/" << c.snd;
  // Two chunks hold 298704 bytes, so the last 1296 need a third.
  EXPECT_EQ((300000 + 149352 - 1) / 149352, 3);
  EXPECT_EQ(kcp_recv_reserve(10000), 10000u);
  EXPECT_EQ(kcp_recv_reserve(10), 4096u);
}

// Batches move in order, stop at the bound and at the capacity, and keep
// the channel's closing rules: queued items drain after the senders left.
TEST(KcpChannel, BatchesKeepOrderBoundsAndClosing) {
  asio::io_context ctx;
  const Runtime rt{ctx.get_executor(), std::make_shared<testing::ManualTimerClock>()};
  auto [tx, rx] = make_channel<int>(rt, 3);
  std::vector<int> items = {1, 2, 3, 4, 5};
  // Capacity 3 takes 1, 2 and 3 and refuses the rest. Receiving two then leaves room for exactly 4
  // and 5, so the second push ends with ok.
  const auto pushed = tx.try_push_many(items);
  EXPECT_EQ(pushed.count, 3u);
  EXPECT_EQ(pushed.stopped, SendResult::full);
  std::vector<int> got;
  EXPECT_EQ(rx.try_receive_many(got, 2).count, 2u);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  const auto more = tx.try_push_many(std::span<int>(items).subspan(3));
  EXPECT_EQ(more.count, 2u);
  EXPECT_EQ(more.stopped, SendResult::ok);
  tx.reset();  // the last sender: queued items still drain, then closed
  EXPECT_EQ(rx.try_receive_many(got, 10).count, 3u);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  const auto drained = rx.try_receive_many(got, 10);
  EXPECT_EQ(drained.count, 0u);
  EXPECT_TRUE(drained.closed);
  auto [tx2, rx2] = make_channel<int>(rt, 3);
  // Without a receiver a push reports closed, although the queue is empty.
  rx2.reset();
  EXPECT_EQ(tx2.try_push_many(items).stopped, SendResult::closed);
}

// A stream over bare channels: the test plays the connection's loops.
struct Harness {
  asio::io_context ctx;
  Runtime rt{ctx.get_executor(), std::make_shared<testing::ManualTimerClock>()};
  std::pair<Sender<Bytes>, Receiver<Bytes>> to_engine = make_channel<Bytes>(rt, kConnChannelCapacity);
  std::pair<Sender<Bytes>, Receiver<Bytes>> to_reader = make_channel<Bytes>(rt, kConnChannelCapacity);
  // Declared after the channels, since its initializer uses them and moves the receiving end out
  // of to_reader.
  KcpConnStream stream{ConnId{1, 0, 0}, to_engine.first, std::move(to_reader.second), Bytes()};

  std::vector<std::string> reads(std::vector<size_t> sizes) {
    std::vector<std::string> out;
    asio::co_spawn(ctx, run_reads(this, std::move(sizes), &out), asio::detached);
    ctx.run();
    // run() leaves the context stopped when work runs out; without this a second reads() would run
    // nothing.
    ctx.restart();
    return out;
  }
  static asio::awaitable<void> run_reads(Harness* h, std::vector<size_t> sizes, std::vector<std::string>* out) {
    for (size_t n : sizes) {
      std::vector<uint8_t> buf(n);
      kmr_common::Result<size_t> r = co_await h->stream.read(buf);
      out->push_back(r.ok() ? std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r)) : "error: " + r.error());
    }
  }
};

TEST(KcpConnStream, ReadsFromLeftoverFirst) {
  Harness h;
  ASSERT_EQ(h.to_reader.first.try_send(Bytes::from_string("0123456789")), SendResult::ok);
  ASSERT_EQ(h.to_reader.first.try_send(Bytes::from_string("ab")), SendResult::ok);
  // The third read gets the last two bytes of the first message; "ab" stays queued for the larger
  // read below.
  EXPECT_EQ(h.reads({4, 4, 2}), (std::vector<std::string>{"0123", "4567", "89"}));
  // A larger read takes what is ready and completes without waiting for more.
  ASSERT_EQ(h.to_reader.first.try_send(Bytes::from_string("cd")), SendResult::ok);
  EXPECT_EQ(h.reads({10}), (std::vector<std::string>{"abcd"}));
}

TEST(KcpConnStream, ClosedChannelGivesLeftoverThenStreamClosed) {
  Harness h;
  ASSERT_EQ(h.to_reader.first.try_send(Bytes::from_string("xyz")), SendResult::ok);
  h.to_reader.first.reset();
  // The short read returns the one byte left; the error comes only at the next read.
  EXPECT_EQ(h.reads({2, 2, 2}), (std::vector<std::string>{"xy", "z", "error: stream closed"}));
}

TEST(KcpConnStream, WriteAfterShutdownFails) {
  Harness h;
  std::vector<std::string> out;
  auto write = [](Harness* hh, std::vector<std::string>* o) -> asio::awaitable<void> {
    const uint8_t data[] = {1, 2, 3};
    // Succeeds with nobody receiving, since the channel has room.
    kmr_common::Status st = co_await hh->stream.write(data);
    o->push_back(st.ok() ? "ok" : st.error());
    hh->to_engine.second.reset();  // the send loop is gone
    st = co_await hh->stream.write(data);
    o->push_back(st.ok() ? "ok" : st.error());
  };
  asio::co_spawn(h.ctx, write(&h, &out), asio::detached);
  h.ctx.run();
  EXPECT_EQ(out, (std::vector<std::string>{"ok", "stream closed"}));
}

}  // namespace
}  // namespace kcp_sys
