// The JSON layer under the IPC reader: number kinds, string escapes, buffering.
#include "ipc/json_source.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace marivolte::ipc {
namespace {

using NK = JsonNumber::Kind;

struct NumberCase {
  std::string text;
  NK kind;
  double value;  // compared as the kind's type
  bool from_integer = false;
};

TEST(JsonSource, ClassifiesNumbersLikeTheFormatNeeds) {
  const NumberCase cases[] = {
      {"0", NK::kUnsigned, 0},
      {"18446744073709551615", NK::kUnsigned, 18446744073709551615.0},
      {"-1", NK::kSigned, -1},
      {"-9223372036854775808", NK::kSigned, -9223372036854775808.0},
      {"-0", NK::kReal, -0.0, true},
      {"18446744073709551616", NK::kReal, 18446744073709551616.0, true},
      {"-9223372036854775809", NK::kReal, -9223372036854775809.0, true},
      {"1.0", NK::kReal, 1.0},
      {"1e2", NK::kReal, 100},
      {"-2.5E-1", NK::kReal, -0.25},
      {"1e-400", NK::kReal, 0},  // underflow reads as zero
      {"0.000000000000000000001e-400", NK::kReal, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TextSource src(c.text);
    auto n = src.read_number();
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(n.value().kind, c.kind);
    EXPECT_EQ(n.value().from_integer, c.from_integer);
    switch (c.kind) {
      case NK::kUnsigned: EXPECT_EQ(static_cast<double>(n.value().u), c.value); break;
      case NK::kSigned: EXPECT_EQ(static_cast<double>(n.value().i), c.value); break;
      case NK::kReal:
        EXPECT_EQ(n.value().f, c.value);
        EXPECT_EQ(std::signbit(n.value().f), std::signbit(c.value));
        break;
    }
    EXPECT_TRUE(src.finish().ok());
  }
  for (std::string bad : {"01", "-", "1.", "1e", "1e+", ".5", "+1", "1e400", "-1e400", "--1"}) {
    TextSource src(bad);
    auto n = src.read_number();
    bool failed = !n.ok() || !src.finish().ok();
    EXPECT_TRUE(failed) << bad;
  }
}

TEST(JsonSource, UnescapesStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0000x")", std::string("\0x", 2)},
      {R"("\u00e9\u20AC")", "\xc3\xa9\xe2\x82\xac"},
      {R"("\uD834\uDD1E")", "\xf0\x9d\x84\x9e"},
      {"\"\xf0\x9d\x84\x9e\"", "\xf0\x9d\x84\x9e"},
  };
  for (const auto& [text, want] : cases) {
    TextSource src(text);
    auto s = src.read_string();
    ASSERT_TRUE(s.ok()) << text;
    EXPECT_EQ(s.value(), want);
  }
  for (std::string bad : {R"("\x")", R"("\u12")", R"("\uD834")", R"("\uD834\u0041")", R"("\uDD1E")", "\"a\tb\"", "\"abc"}) {
    TextSource src(bad);
    EXPECT_FALSE(src.read_string().ok()) << bad;
  }
}

TEST(JsonSource, BufferedSourceReplaysWhatWasBuffered) {
  const std::string text = R"({"a":[1,-2,3.5,"s",true,null,{}],"a":{"b":[]}})";
  TextSource src(text);
  auto tree = src.buffer_value();
  ASSERT_TRUE(tree.ok());
  ASSERT_TRUE(src.finish().ok());
  BufferedSource replay(tree.value(), {1, 1});
  auto again = replay.buffer_value();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), tree.value());
  const auto& members = tree.value().obj().members;
  ASSERT_EQ(members.size(), 2u);  // repeated keys are kept in order
  EXPECT_EQ(json_kind(members[0].second), JsonKind::kArray);
  EXPECT_EQ(json_kind(members[1].second), JsonKind::kObject);
}

TEST(JsonSource, ValidatesUtf8Strictly) {
  EXPECT_TRUE(is_valid_utf8("a\xc3\xa9\xe2\x82\xac\xf4\x8f\xbf\xbf"));
  for (std::string bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\xe2\x82"}) {
    EXPECT_FALSE(is_valid_utf8(bad)) << ::testing::PrintToString(bad);
  }
  EXPECT_EQ(utf8_length("a\xc3\xa9\xf0\x9d\x84\x9e"), 3u);
}

}  // namespace
}  // namespace marivolte::ipc
