// The one UTF-8 module: what counts as valid, how bad bytes are repaired, and
// the scalar and UTF-16 views the clipboard and key events take.
#include "kmr_common/base/utf8.hpp"

#include <gtest/gtest.h>

namespace kmr_common {
namespace {

// Overlong forms, surrogates, values past U+10FFFF, stray and cut sequences.
const std::string kInvalid[] = {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\xe2\x82",
                                "\x80"};

TEST(Utf8, EachBadByteBecomesOneReplacementAndValidTextStaysAsItIs) {
  const std::string valid = "a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e\xf4\x8f\xbf\xbf";
  EXPECT_TRUE(is_valid_utf8(valid));
  EXPECT_EQ(utf8_lossy(valid), valid);
  for (const auto& bad : kInvalid) {
    EXPECT_FALSE(is_valid_utf8(bad)) << ::testing::PrintToString(bad);
    std::string repaired;
    for (size_t k = 0; k < bad.size(); ++k) repaired += "\xef\xbf\xbd";
    EXPECT_EQ(utf8_lossy("<" + bad + ">"), "<" + repaired + ">") << ::testing::PrintToString(bad);
  }
}

TEST(Utf8, ScalarsAndUtf16Units) {
  const std::string text = "A\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e";
  size_t i = 0;
  std::u32string scalars;
  while (i < text.size()) scalars.push_back(next_scalar(text, i).value());
  EXPECT_EQ(scalars, (std::u32string{U'A', U'\u00e9', U'\u20ac', U'\U0001d11e'}));
  for (const auto& bad : kInvalid) {
    size_t at = 0;
    EXPECT_FALSE(next_scalar(bad, at)) << ::testing::PrintToString(bad);
    EXPECT_EQ(at, 0u);
  }
  EXPECT_EQ(utf16_of(text), (std::u16string{u'A', u'\u00e9', u'\u20ac', 0xD834, 0xDD1E}));
  EXPECT_EQ(utf16_of("a\xe2\x82" "b"), (std::u16string{u'a', 0xFFFD, 0xFFFD, u'b'}));
  EXPECT_EQ(utf8_length(text), 4u);
}

}  // namespace
}  // namespace kmr_common
