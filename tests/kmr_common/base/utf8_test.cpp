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

// Where a byte stream or a cut may end: never inside a character, and an
// invalid lead byte (which starts nothing) never swallows the bytes after it.
TEST(Utf8, CutsFallOnCharacterBoundaries) {
  struct Case {
    std::string text;
    size_t complete;
  };
  for (const Case& c : {Case{"", 0}, Case{"ab", 2}, Case{"a\xc3", 1}, Case{"a\xe2\x82", 1}, Case{"a\xe2\x82\xac", 4},
                        Case{"a\xf0\x9d\x84", 1}, Case{"a\xf0\x9d\x84\x9e", 5}, Case{"a\xff", 2},
                        Case{"a\xf8\x80", 3}, Case{"\x80\x80\x80", 3}}) {
    EXPECT_EQ(utf8_complete_length(c.text), c.complete) << ::testing::PrintToString(c.text);
  }
  const std::string euro = "x\xe2\x82\xac";
  EXPECT_EQ(utf8_boundary_from(euro, 2), 4u);
  EXPECT_EQ(utf8_boundary_from(euro, 1), 1u);
  EXPECT_EQ(utf8_prefix("\xc3\xa9\xe2\x82\xac" "b", 2), "\xc3\xa9\xe2\x82\xac");
  // 0xF5 announces four bytes but starts no character: it counts as one.
  EXPECT_EQ(utf8_prefix("\xf5" "abc", 2), "\xf5" "a");
  EXPECT_EQ(utf8_from_latin1("A\xe9\xff"), "A\xc3\xa9\xc3\xbf");
}

}  // namespace
}  // namespace kmr_common
