#include "common/paced_interval.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace marivolte::common {
namespace {

using namespace std::chrono_literals;
using TP = std::chrono::steady_clock::time_point;

TEST(PacedGate, FirstTickPassesAtOnceAndGapIsNineTenths) {
  const TP t0{};
  PacedGate g(100ms, t0);
  EXPECT_TRUE(g.admit(t0));
  EXPECT_FALSE(g.admit(t0 + 89ms));  // sooner than 0.9 of the period
  EXPECT_TRUE(g.admit(t0 + 90ms));   // exactly at the gap passes
  EXPECT_FALSE(g.admit(t0 + 179ms));
  EXPECT_TRUE(g.admit(t0 + 180ms));
}

TEST(PacedGate, GapIsMeasuredFromTheTickThatPassedNotFromDroppedOnes) {
  const TP t0{};
  PacedGate g(1s, t0);
  ASSERT_TRUE(g.admit(t0 + 5s));  // first of a burst of late ticks
  for (auto d : {0ms, 1ms, 2ms, 3ms}) EXPECT_FALSE(g.admit(t0 + 5s + d));
  EXPECT_FALSE(g.admit(t0 + 5s + 899ms));
  EXPECT_TRUE(g.admit(t0 + 5s + 900ms));
}

TEST(PacedGate, MinGapRoundsToTheNearestNanosecond) {
  EXPECT_EQ(paced_min_gap(100ms), 90ms);
  EXPECT_EQ(paced_min_gap(1s), 900ms);
  EXPECT_EQ(paced_min_gap(std::chrono::nanoseconds(11)), std::chrono::nanoseconds(10));  // 9.9 -> 10
  EXPECT_EQ(paced_min_gap(std::chrono::nanoseconds(1)), std::chrono::nanoseconds(1));    // 0.9 -> 1
  EXPECT_EQ(paced_min_gap(std::chrono::seconds(3) + std::chrono::nanoseconds(1)), std::chrono::milliseconds(2700) + std::chrono::nanoseconds(1));
  EXPECT_EQ(paced_min_gap(std::chrono::nanoseconds(0)), std::chrono::nanoseconds(0));
}

// The timer half: a burst of overdue ticks is filtered by the injected clock,
// which advances 300 ms per reading; nothing waits for real time.
TEST(PacedInterval, BurstOfOverdueTicksIsThinnedToTheGap) {
  boost::asio::io_context io;
  const TP base = std::chrono::steady_clock::now() - 10s;  // every deadline is overdue
  int readings = 0;
  bool running = false;
  PacedInterval iv(io.get_executor(), 1s, [&] { return running ? base + 300ms * readings++ : base; });
  running = true;
  std::vector<TP> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        got.push_back(co_await iv.tick());
        got.push_back(co_await iv.tick());
      },
      boost::asio::detached);
  io.run();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], base);
  // Ticks read at +300 ms and +600 ms are dropped; the one read at +900 ms passes.
  EXPECT_EQ(got[1] - got[0], 3s);
  EXPECT_EQ(readings, 4);
}

}  // namespace
}  // namespace marivolte::common
