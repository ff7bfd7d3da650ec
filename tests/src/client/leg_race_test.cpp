// The races on a hand-moved clock: legs that finish at a given time with a
// given outcome, and what each race returns when.
#include "client/leg_race.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "kmr_common/log/log.hpp"
#include "tests/kmr_common/transport/test_io.hpp"

namespace marivolte::client {
namespace {

namespace asio = boost::asio;
using kmr_common::Result;
using kmr_common::testing::start;

// What a leg brings in these tests; `direct` as the races read it.
struct Got {
  std::string label;
  bool direct = false;
};

struct Plan {
  uint64_t at_ms;
  bool ok;
  bool direct = false;
  std::string label;
  bool deaf = false;  // ignores the race's cancellation
};

// Ends when its time has come, or when the race drops it (counted).
Leg<Got> planned(kmr_common::ManualTimers& timers, Plan p, int* dropped) {
  if (p.deaf)
    co_await asio::this_coro::reset_cancellation_state([](asio::cancellation_type) { return asio::cancellation_type::none; });
  co_await timers.wait(p.at_ms);
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    ++*dropped;
    co_return kmr_common::make_error("dropped");
  }
  if (!p.ok) co_return kmr_common::make_error(p.label + " failed");
  co_return Got{p.label, p.direct};
}

class LegRaceTest : public ::testing::Test {
 protected:
  // Moves time in 50 ms steps until the race ends; the time it ended.
  template <class T>
  uint64_t finish(kmr_common::testing::Pending<T>& p, uint64_t limit_ms = 30000) {
    uint64_t now = 0;
    drain();
    while (!p.done() && now <= limit_ms) {
      timers_.advance(std::chrono::milliseconds(50));
      now += 50;
      drain();
    }
    return now;
  }
  void drain() {
    io_.restart();
    while (io_.poll() > 0) {
    }
  }
  Leg<Got> leg(Plan p) { return planned(timers_, std::move(p), &dropped_); }

  asio::io_context io_;
  kmr_common::ManualTimers timers_;
  int dropped_ = 0;
};

TEST_F(LegRaceTest, WithFallback) {
  const struct {
    const char* name;
    Plan webrtc;
    std::vector<Plan> fallback;
    std::string winner;  // or the error
    uint64_t at_ms;
    std::string warn = "";
  } cases[] = {
      {"relayed then direct WebRTC", {1000, true, true, "WebRTC"}, {{300, true, false, "Relay"}}, "WebRTC", 1000},
      {"relayed alone waits the delay", {20000, false, false, "WebRTC"}, {{300, true, false, "Relay"}}, "Relay", 2800},
      {"WebRTC fails first, relayed later", {100, false, false, "WebRTC"}, {{600, true, false, "Relay"}}, "Relay", 600},
      {"direct fallback wins at once", {5000, true, true, "WebRTC"}, {{200, true, true, "TCP"}}, "TCP", 200},
      {"relayed WebRTC waits for a direct fallback", {100, true, false, "WebRTC"}, {{900, true, true, "TCP"}}, "TCP", 900},
      {"both fail, fallback last", {100, false, false, "WebRTC"}, {{400, false, false, "Relay"}}, "Relay failed", 400,
       "WebRTC leg also failed: WebRTC failed"},
      {"both fail, WebRTC last", {700, false, false, "WebRTC"}, {{400, false, false, "Relay"}}, "WebRTC failed", 700,
       "fallback leg also failed: Relay failed"},
      {"no fallback left", {100, false, false, "WebRTC"}, {}, "WebRTC failed: WebRTC failed", 100},
      {"direct fallback never waits for a WebRTC leg deaf to cancellation",
       {18000, false, false, "WebRTC", true}, {{350, true, true, "TCP"}}, "TCP", 350},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kmr_common::log::ScopedCapture log;
    std::vector<Leg<Got>> fb;
    for (const auto& p : c.fallback) fb.push_back(leg(p));
    auto race = start(io_, race_with_fallback(leg(c.webrtc), std::move(fb), 2500, timers_));
    const uint64_t at = finish(race);
    ASSERT_TRUE(race.done());
    Result<Got>& r = race.value();
    EXPECT_EQ(r.ok() ? r->label : r.error(), c.winner);
    EXPECT_EQ(at, c.at_ms);
    timers_.advance(std::chrono::seconds(30));  // a deaf leg ends in the background, its outcome dropped
    drain();
    EXPECT_EQ(timers_.pending(), 0u) << "a leg or the timer outlived its own time";
    EXPECT_EQ(log.count("also failed: "), c.warn.empty() ? 0u : 1u);
    if (!c.warn.empty()) {
      EXPECT_TRUE(log.contains(c.warn));
    }
  }
}

TEST_F(LegRaceTest, FirstSuccess) {
  const struct {
    std::vector<Plan> legs;
    std::string winner;
    uint64_t at_ms;
    int dropped;
  } cases[] = {
      {{{300, true, true, "TCP"}, {100, true, true, "UDP"}}, "UDP", 100, 1},
      {{{100, false, true, "UDP"}, {300, true, true, "TCP"}}, "TCP", 300, 0},
      {{{100, false, true, "UDP"}, {300, false, true, "TCP"}}, "TCP failed", 300, 0},
  };
  for (const auto& c : cases) {
    dropped_ = 0;
    std::vector<Leg<Got>> legs;
    for (const auto& p : c.legs) legs.push_back(leg(p));
    auto race = start(io_, first_success(std::move(legs)));
    const uint64_t at = finish(race);
    ASSERT_TRUE(race.done());
    Result<Got>& r = race.value();
    EXPECT_EQ(r.ok() ? r->label : r.error(), c.winner);
    EXPECT_EQ(at, c.at_ms);
    EXPECT_EQ(dropped_, c.dropped);
    EXPECT_EQ(timers_.pending(), 0u);
  }
}

}  // namespace
}  // namespace marivolte::client
