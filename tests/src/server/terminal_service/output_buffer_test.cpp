#include "server/terminal_service/output_buffer.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace marivolte::server::terminal_service {
namespace {

// What a buffer holds, comparable and printable in one line.
struct Shape {
  size_t lines = 0;
  size_t total = 0;
  bool incomplete = false;
  friend bool operator==(const Shape&, const Shape&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Shape& s) {
    return o << "{lines " << s.lines << ", total " << s.total << ", incomplete " << s.incomplete << "}";
  }
};

Shape shape(const OutputBuffer& b) { return {b.line_count(), b.total_size(), b.last_line_incomplete()}; }

size_t sum(const OutputBuffer& b) {
  size_t n = 0;
  for (const auto& l : b.lines()) n += l.size();
  return n;
}

struct AppendCase {
  const char* name;
  std::vector<std::string> appends;
  Shape want;
  std::vector<std::string> lines;  // checked when not empty
};

TEST(OutputBuffer, AppendSplitsAtLineFeedsAndKeepsItsBounds) {
  const std::string two_mib(2 * 1024 * 1024, 'z');
  const std::vector<AppendCase> cases = {
      {"continued line", {"abc", "def\nxy"}, {2, 9, true}, {"abcdef\n", "xy"}},
      {"two line feeds", {"\n\n"}, {2, 2, false}, {"\n", "\n"}},
      {"line feed completes", {"ab", "\n"}, {1, 3, false}, {"ab\n"}},
      {"empty append", {"", "a", ""}, {1, 1, true}, {"a"}},
      {"unterminated 2 MiB keeps its tail", {two_mib}, {1, 524'288, true}, {}},
      {"terminated 2 MiB goes whole", {two_mib + "\n"}, {0, 0, false}, {}},
      {"tail grows past the limit", {std::string(600'000, 'a'), std::string(600'000, 'b')}, {1, 524'288, true}, {}},
      {"old lines leave for a big new one", {"old\n", std::string(1024 * 1024, 'n')}, {1, 1'048'576, true}, {}},
  };
  for (const auto& c : cases) {
    OutputBuffer b;
    for (const auto& a : c.appends) b.append(a);
    EXPECT_EQ(shape(b), c.want) << c.name;
    EXPECT_EQ(sum(b), b.total_size()) << c.name;
    if (!c.lines.empty()) {
      EXPECT_EQ(std::vector<std::string>(b.lines().begin(), b.lines().end()), c.lines) << c.name;
    }
  }
}

TEST(OutputBuffer, KeepsTheNewest10000Lines) {
  OutputBuffer b;
  for (int i = 0; i < 10'001; ++i) b.append("x\n");
  EXPECT_EQ(shape(b), (Shape{10'000, 20'000, false}));
  // A tail cut keeps the newest bytes.
  OutputBuffer t;
  t.append(std::string(600'000, 'a') + "END");
  EXPECT_EQ(t.lines().back().substr(t.lines().back().size() - 3), "END");
}

TEST(OutputBuffer, GetRecentTakesWholeNewestLinesOrATailOnACharacter) {
  struct Case {
    const char* name;
    std::vector<std::string> appends;
    size_t max;
    size_t want_size;
    std::string want_prefix;
  };
  std::string big(10'000, 'a');
  std::string split = big;
  split[1808] = '\x80';  // a continuation byte where the tail would start
  split[1809] = '\x80';
  const std::vector<Case> cases = {
      {"empty buffer", {}, 8192, 0, ""},
      {"max 0", {"abc\n"}, 0, 0, ""},
      {"only the newest that fits", {std::string(4999, 'o') + "\n", std::string(3999, 'n') + "\n"}, 8192, 4000, "n"},
      {"several whole lines, oldest first", {"one\n", "two\n", "three"}, 8192, 13, "one\n"},
      {"tail of one long line", {big}, 8192, 8192, "a"},
      {"tail skips continuation bytes", {split}, 8192, 8190, "a"},
      {"tail of continuation bytes only", {std::string(5, '\x80')}, 3, 0, ""},
  };
  for (const auto& c : cases) {
    OutputBuffer b;
    for (const auto& a : c.appends) b.append(a);
    const std::string r = b.get_recent(c.max);
    EXPECT_EQ(r.size(), c.want_size) << c.name;
    EXPECT_EQ(r.substr(0, c.want_prefix.size()), c.want_prefix) << c.name;
  }
}

}  // namespace
}  // namespace marivolte::server::terminal_service
