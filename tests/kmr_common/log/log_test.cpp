/*
 * Checks that the filter in force when a line is logged decides, by target and level, whether a
 * capture receives it.
 */
#include "kmr_common/log/log.hpp"

#include <gtest/gtest.h>

namespace kmr_common::log {
namespace {

const Logger logger{"kmr_common::log_test"};

TEST(Log, FilterDecidesWhatReachesTheSinks) {
  ScopedCapture cap;
  set_level(Level::info);
  KMR_LOG_DEBUG(logger, "hidden {}", 1);
  KMR_LOG_WARN(logger, "shown {}", 2);
  // Replaces the level set above, so debug now passes for this target, until the next set_level
  // replaces it in turn.
  set_filter([](std::string_view target, Level l) { return target == "kmr_common::log_test" && l >= Level::debug; });
  KMR_LOG_DEBUG(logger, "now shown");
  set_level(Level::info);
  auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "shown 2");
  EXPECT_EQ(lines[0].target, "kmr_common::log_test");
  EXPECT_EQ(lines[0].level, Level::warn);
  EXPECT_GT(lines[0].line, 0);
  EXPECT_EQ(lines[1].message, "now shown");
  EXPECT_FALSE(cap.contains("hidden"));
}

}  // namespace
}  // namespace kmr_common::log
