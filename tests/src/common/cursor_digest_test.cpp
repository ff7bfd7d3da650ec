#include "common/cursor_digest.hpp"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <array>
#include <vector>

namespace marivolte::common {
namespace {

constexpr uint64_t kMask = (uint64_t{1} << 53) - 1;

TEST(CursorDigest, MatchesXxh3OverTheLittleEndianHeaderAndColours) {
  const std::array<uint8_t, 16> head = {2, 0, 0, 0, 3, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0};
  EXPECT_EQ(cursor_digest(2, 3, -1, 1, {}), XXH3_64bits(head.data(), head.size()) & kMask);
  std::vector<uint8_t> all(head.begin(), head.end());
  const std::vector<uint8_t> colors = {9, 8, 7, 6, 5};
  all.insert(all.end(), colors.begin(), colors.end());
  EXPECT_EQ(cursor_digest(2, 3, -1, 1, colors), XXH3_64bits(all.data(), all.size()) & kMask);
}

TEST(CursorDigest, FieldOrderMattersAndStaysBelow2To53) {
  const std::vector<uint8_t> c(64 * 64 * 4, 0xAB);
  EXPECT_NE(cursor_digest(32, 32, 1, 2, c), cursor_digest(32, 32, 2, 1, c));
  EXPECT_NE(cursor_digest(1, 2, 3, 4, {}), cursor_digest(3, 4, 1, 2, {}));
  for (int i = 0; i < 64; ++i) EXPECT_LE(cursor_digest(i, -i, i * 7, i ^ 5, c), kMask);
}

}  // namespace
}  // namespace marivolte::common
