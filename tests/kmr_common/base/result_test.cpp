#include "kmr_common/base/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace kmr_common {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return make_error(std::string("not a digit: ") + c);
  return c - '0';
}

Result<int> sum_digits(const char* s) {
  int total = 0;
  for (; *s; ++s) {
    KMR_TRY_ASSIGN(int d, parse_digit(*s));
    total += d;
  }
  return total;
}

Status check_all(const char* s) {
  KMR_TRY(sum_digits(s));
  return ok_status();
}

TEST(Result, PropagatesTheFirstErrorTextUntouched) {
  EXPECT_EQ(sum_digits("123").value(), 6);
  auto bad = sum_digits("12x4y");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "not a digit: x");
  EXPECT_TRUE(check_all("99").ok());
  EXPECT_EQ(check_all("9a").error(), "not a digit: a");
}

TEST(Result, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  ASSERT_TRUE(r);
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
  EXPECT_EQ(Result<int>(make_error("e")).value_or(7), 7);
}

// Reading the wrong side is a caller's bug: a checked stop that says what
// was read and the error text, in release builds too, never an exception.
TEST(ResultDeathTest, WrongSideAccessStopsWithTheText) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Result<int> failed = make_error("no digit");
  const Result<int> fine = 7;
  const Status failed_status = make_error("disk full");
  const Status ok_status;
  EXPECT_DEATH((void)failed.value(), "Result::value\\(\\) called on an error: no digit");
  EXPECT_DEATH((void)*failed, "Result::value\\(\\) called on an error: no digit");
  EXPECT_DEATH(failed_status.value(), "Result::value\\(\\) called on an error: disk full");
  EXPECT_DEATH((void)fine.error(), "Result::error\\(\\) called on a success");
  EXPECT_DEATH((void)ok_status.error(), "Result::error\\(\\) called on a success");
  EXPECT_EQ(fine.value(), 7);
}
}  // namespace
}  // namespace kmr_common
