#include "kmr_common/config/log_throttle.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "kmr_common/config/clock.hpp"
#include "kmr_common/log/log.hpp"

namespace kmr_common::config {
namespace {

using namespace std::chrono_literals;
using Outcomes = std::vector<std::optional<uint64_t>>;

// Occurrences at the given offsets (seconds) on one 30 s gate.
Outcomes run(std::initializer_list<double> at) {
  LogThrottle gate{30s};
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  Outcomes out;
  for (double s : at) {
    out.push_back(gate.check(t0 + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s))));
  }
  return out;
}

TEST(LogThrottle, LetsOneLinePerIntervalAndCountsTheRest) {
  struct Case {
    std::initializer_list<double> at;
    Outcomes expected;
  };
  const Case cases[] = {
      {{0, 1, 2, 31}, {1, std::nullopt, std::nullopt, 3}},
      {{0, 45}, {1, 1}},
      {{0, 30}, {1, 1}},  // exactly one interval later passes
      {{0, 29.999999999, 30}, {1, std::nullopt, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.at), c.expected);
}

TEST(LogThrottle, PassingLineCarriesTheCountSuffix) {
  static const kmr_common::log::Logger logger{"kmr_common::config"};
  ManualClock clock;
  set_process_clock(&clock);
  LogThrottle gate{30s};
  kmr_common::log::ScopedCapture cap;
  int now = 0;
  for (int s : {0, 1, 2, 31}) {
    clock.advance(std::chrono::seconds(s - now));
    now = s;
    if (auto line = gate.line("Failed to read config2; skipping save: x")) KMR_LOG_ERROR(logger, "{}", *line);
  }
  set_process_clock(nullptr);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "Failed to read config2; skipping save: x");
  EXPECT_EQ(lines[1].message, "Failed to read config2; skipping save: x (x3)");
}

TEST(LogThrottle, SitesSharingAGateCountTogether) {
  LogThrottle gate{30s};
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(gate.check(t0), 1u);       // site A
  EXPECT_EQ(gate.check(t0 + 5s), std::nullopt);   // site B, held back
  EXPECT_EQ(gate.check(t0 + 40s), 2u);  // site A reports B's occurrence too
}

}  // namespace
}  // namespace kmr_common::config
