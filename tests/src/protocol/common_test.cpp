/*
 * Checks how dotted version strings are ordered, how a password answer is derived from a password
 * hash and a challenge, and that an answer matches only over its full 32 bytes.
 */
#include <gtest/gtest.h>

#include <set>

#include "kmr_common/base/bytes.hpp"
#include "protocol/login_password.hpp"
#include "protocol/version.hpp"

namespace marivolte::protocol {
namespace {

TEST(Version, ComparesAsDottedNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers, so 1.10.0 beats 1.9.9 because 10 > 9. A missing or non-numeric part
  // reads as 0, and a suffix such as -2 changes nothing.
  const Case cases[] = {
      {"1.2.4", "1.2.4", 0},  {"1.2.3", "1.2.4", -1}, {"1.10.0", "1.9.9", 1}, {"1.2", "1.2.0", 0},
      {"1.3.8-2", "1.3.8", 0}, {"1.3.9", "1.3.8", 1}, {"", "1.2.0", -1},      {"1.x.5", "1.0.5", 0},
      {"1.2.0.1", "1.2.0", 1}, {"1.5.5", "1.3.9", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
  // The pair pins the constant from both sides: above 1.2.3 and no higher than 1.2.4.
  EXPECT_TRUE(version_at_least("1.2.4", kVersionPerDisplayRequests));
  EXPECT_TRUE(version_below("1.2.3", kVersionPerDisplayRequests));
}

TEST(PasswordAnswer, IsSha256OfHashAndChallenge) {
  EXPECT_EQ(kmr_common::Bytes(password_answer_from_hash(password_hash("abc", "salt"), "123456").span()).hex(),
            "223ee62f6f926f3e7a5fd2aeb44c7bd3c728d4e0a1269988192e94f310562a9d");
  // Empty salt: H is the digest of the password alone; the challenge still counts.
  EXPECT_EQ(kmr_common::Bytes(password_answer_from_hash(password_hash("abc", ""), "123456").span()).hex(),
            "7b2e05d519d1f9133e9faaafa4172f86890391bc4d059692c9a3c782ede219d4");
}

TEST(PasswordAnswer, MatchesOnlyExact32Bytes) {
  const Secret32 want = password_answer_from_hash(password_hash("pw", "s"), "c");
  std::vector<uint8_t> got(want.span().begin(), want.span().end());
  EXPECT_TRUE(password_answer_matches(got, want));
  got.push_back(0);
  EXPECT_FALSE(password_answer_matches(got, want));
  // Cuts off the extra byte and the last real one, so a correct 31-byte prefix has to fail too.
  got.resize(31);
  EXPECT_FALSE(password_answer_matches(got, want));
  EXPECT_FALSE(password_answer_matches({}, want));
  std::vector<uint8_t> flipped(want.span().begin(), want.span().end());
  flipped[5] ^= 1;
  EXPECT_FALSE(password_answer_matches(flipped, want));
}

}  // namespace
}  // namespace marivolte::protocol
