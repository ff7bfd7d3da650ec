#include "common/text.hpp"

#include <gtest/gtest.h>

#include "tests/support/refused_utf8.hpp"

namespace marivolte::common {
namespace {

// Lower case is Unicode's, not a range guess: letters that are lower case
// already stay as they are, and bytes that are not UTF-8 are kept.
TEST(Utf8Lower, FollowsUnicodeCaseMapping) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{"Veltrano", "veltrano"},
           Case{"\xC4\xB9\xC4\xBA", "\xC4\xBA\xC4\xBA"},            // Ĺĺ -> ĺĺ (ĺ was turned into Ļ)
           Case{"\xC5\xBD\xC5\xBE", "\xC5\xBE\xC5\xBE"},            // Žž -> žž (ž was turned into ſ)
           Case{"\xC3\x89" "clair", "\xC3\xA9" "clair"},             // Éclair
           Case{"\xC5\xB8", "\xC3\xBF"},                             // Ÿ -> ÿ, outside its block
           Case{"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ -> σας, final sigma
           Case{"\xD0\x81\xD0\xAF", "\xD1\x91\xD1\x8F"},             // ЁЯ -> ёя
           Case{"\xE1\xBA\x9E", "\xC3\x9F"},                         // ẞ -> ß
           Case{"A\xFF" "B\xC3", "a\xFF" "b\xC3"},                   // not UTF-8: bytes kept
           Case{"", ""},
       }) {
    EXPECT_EQ(utf8_lower(c.in), c.out) << c.in;
  }
}

TEST(Utf8Upper, FollowsUnicodeCaseMapping) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : {
           Case{"veltrano", "VELTRANO"},
           Case{"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},  // été
           Case{"\xC3\xBF", "\xC5\xB8"},                      // ÿ -> Ÿ, outside its block
           Case{"\xC3\x9F", "SS"},                             // ß grows
           Case{"a\xFF" "b", "A\xFF" "B"},                      // not UTF-8: bytes kept
           Case{"", ""},
       }) {
    EXPECT_EQ(utf8_upper(c.in), c.out) << c.in;
  }
}

// A sequence that is not UTF-8 yields its bytes one by one, never the code
// point it would stand for; space written overlong is no space to trim.
TEST(Utf8CodePoints, RefusedSequencesStayBytes) {
  EXPECT_EQ(utf8_code_points("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u32string{U'a', U'\u00e9', U'\U0001F600'}));
  for (const auto& r : tests::refused_utf8()) {
    std::u32string want = U"a";
    for (unsigned char b : r.bytes) want += static_cast<char32_t>(b);
    want += U'b';
    EXPECT_EQ(utf8_code_points("a" + r.bytes + "b"), want) << r.what;
    EXPECT_EQ(trim_unicode_space(r.bytes + "x" + r.bytes), r.bytes + "x" + r.bytes) << r.what;
  }
  EXPECT_EQ(trim_unicode_space("\xC2\xA0x\xE3\x80\x80"), "x");
}

}  // namespace
}  // namespace marivolte::common
