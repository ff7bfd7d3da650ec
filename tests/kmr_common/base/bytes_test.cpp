#include "kmr_common/base/bytes.hpp"

#include <gtest/gtest.h>

namespace kmr_common {
namespace {

TEST(Bytes, CopiesAndSlicesShareStorage) {
  Bytes a(std::vector<uint8_t>{1, 2, 3, 4, 5});
  Bytes b = a;
  Bytes s = a.slice(1, 3);
  EXPECT_TRUE(b.shares_storage_with(a));
  EXPECT_TRUE(s.shares_storage_with(a));
  EXPECT_EQ(s, Bytes::from_hex("020304"));
  EXPECT_EQ(a.slice(4, 100), Bytes::from_hex("05"));
  EXPECT_TRUE(a.slice(9).empty());
}

TEST(Bytes, HexRoundTripAndRejectsOddOrForeignDigits) {
  EXPECT_EQ(Bytes::from_hex("08 01 42 01 1D").hex(), "080142011d");
  EXPECT_EQ(Bytes::from_hex("08 01 1D").hex(" "), "08 01 1d");
  EXPECT_EQ(Bytes::from_hex("1D").hex(" "), "1d");
  EXPECT_TRUE(Bytes::from_hex("abc").empty());
  EXPECT_TRUE(Bytes::from_hex("zz").empty());
  EXPECT_TRUE(Bytes().empty());
  EXPECT_EQ(Bytes(), Bytes::from_string(""));
  EXPECT_LT(Bytes::from_string("a"), Bytes::from_string("b"));
}

}  // namespace
}  // namespace kmr_common
