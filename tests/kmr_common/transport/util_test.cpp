/*
 * Checks the small helpers by value and timeout on a clock moved by hand. In the timeout tests a
 * coroutine is started, the io_context runs until its timer is pending, and only then does the
 * clock advance. Polling after each step lets a timer that is due too early show itself.
 */
#include "kmr_common/transport/util.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "kmr_common/transport/timers.hpp"
#include "test_io.hpp"

namespace kmr_common {
namespace {

namespace asio = boost::asio;
using testing::run_until;
using testing::start;

// The last dotted part counts ten times, which leaves the units for the suffix: 1.2.3-4 is 1000000
// + 2000 + 30 + 4 = 1002034. A part that is no number counts as 0. Missing parts are not filled
// in, so 1.3 gives 1030, below 1.2.3.
TEST(Util, VersionNumbers) {
  struct Case {
    const char* text;
    int64_t number;
  } cases[] = {{"1.2.3", 1002030}, {"1.2.3-4", 1002034}, {"1.2.10", 1002100}, {"1.3", 1030},
               {"", 0},            {"1.x.3", 1000030}, {"1.2.3-b", 1002030}};
  for (const auto& c : cases) EXPECT_EQ(get_version_number(c.text), c.number) << c.text;
  EXPECT_LT(get_version_number("1.2.9"), get_version_number("1.2.10"));
  EXPECT_LT(get_version_number("1.2.10"), get_version_number("1.3.0"));
  EXPECT_LT(get_version_number("1.2.3"), get_version_number("1.2.3-1"));
}

TEST(Util, IdPattern) {
  for (const char* ok : {"a12345", "Abc_de-f", "z123456789012345"}) EXPECT_TRUE(is_valid_id(ok)) << ok;
  // In order: no leading letter, 5 characters, 17 characters, a space, a leading underscore, a
  // letter outside ASCII. The accepted ids above include the lengths 6 and 16.
  for (const char* bad : {"12345678", "a1234", "a1234567890123456", "a123 45", "_abcdef", "a1234\xc3\xa9"})
    EXPECT_FALSE(is_valid_id(bad)) << bad;
}

TEST(Util, SmallValues) {
  EXPECT_LE(rand_u15(), 32767u);
  EXPECT_GT(get_time(), int64_t{1600000000000});
  EXPECT_GT(get_exe_time(), std::chrono::system_clock::time_point{});
}

// Ends only when cancelled. as_tuple turns the cancelled wait into a plain return, and the error
// differs from the timeout's own, so the tests can tell which of the two reached the caller.
asio::awaitable<Result<int>> never_ready() {
  asio::steady_timer t(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return make_error("cancelled");
}

asio::awaitable<Result<int>> ready_now() { co_return 7; }

TEST(Timeout, ElapsesOnTheInjectedClockAndCancelsTheOperation) {
  asio::io_context io;
  ManualTimers timers;
  auto p = start(io, timeout(timers, 1000, never_ready()));
  // The coroutine first runs inside this call; advancing the clock earlier would move it before
  // the deadline is set.
  ASSERT_TRUE(run_until(io, [&] { return timers.pending() == 1; }));
  timers.advance(std::chrono::milliseconds(999));
  io.poll();
  EXPECT_FALSE(p.done());
  timers.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(run_until(io, [&] { return p.done(); }));
  ASSERT_FALSE(p.value().ok());
  EXPECT_EQ(p.value().error(), "deadline has elapsed");
}

TEST(Timeout, ZeroPassesAReadyOperationAndFailsOneThatWaits) {
  asio::io_context io;
  ManualTimers timers;
  auto ready = testing::run(io, timeout(timers, 0, ready_now()));
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(*ready, 7);
  // The clock has not moved: a zero limit must fail the waiting operation without any advance.
  auto waiting = testing::run(io, timeout(timers, 0, never_ready()));
  EXPECT_EQ(waiting.error(), "deadline has elapsed");
  // A time beyond any timer never passes.
  auto p = start(io, timeout(timers, UINT64_MAX, never_ready()));
  run_until(io, [&] { return timers.pending() == 1; });
  timers.advance(std::chrono::hours(24 * 365 * 100));
  io.poll();
  EXPECT_FALSE(p.done());
  io.stop();
}

// Gives a value because start and run keep the result in a std::optional, which cannot hold void.
asio::awaitable<int> waited_for(Timers& timers, std::chrono::nanoseconds d) {
  co_await timers.wait_for(d);
  co_return 1;
}

// A clock of whole milliseconds waits a finer time rounded up, never shorter;
// a time already passed waits nothing.
TEST(Timeout, FineWaitOnAMillisecondClockRoundsUp) {
  asio::io_context io;
  ManualTimers timers;
  // 1500 µs becomes 2 ms: still waiting after the first millisecond, done after the second.
  auto p = start(io, waited_for(timers, std::chrono::microseconds(1500)));
  ASSERT_TRUE(run_until(io, [&] { return timers.pending() == 1; }));
  timers.advance(std::chrono::milliseconds(1));
  io.poll();
  EXPECT_FALSE(p.done());
  timers.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(run_until(io, [&] { return p.done(); }));
  // Nobody advances the clock here, so a wait that set a timer would never finish and run would
  // throw.
  for (auto d : {std::chrono::nanoseconds(0), std::chrono::nanoseconds(-5)})
    EXPECT_EQ(testing::run(io, waited_for(timers, d)), 1);
}

}  // namespace
}  // namespace kmr_common
