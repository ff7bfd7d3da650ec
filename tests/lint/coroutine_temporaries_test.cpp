// GCC 12 mis-builds a brace-initialised temporary (an aggregate, a braced
// list or a lambda closure) that lives across the suspension of a co_await in
// the same full-expression: its strings, shared pointers and functions come
// out corrupted (double frees, dropped references, jumps through garbage).
// Classes initialised with parentheses and named objects are not affected.
// This test scans our sources for the pattern; the fix is to name the object
// before the co_await, or to build a class with parentheses.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Comments and literal contents blanked, offsets and newlines kept.
std::string strip(const std::string& src) {
  // Every test below reads src while only out is blanked, so text already blanked can't change how
  // the rest is read. The length stays the same, so an offset in the result is also an offset in
  // the source.
  std::string out = src;
  const size_t n = src.size();
  size_t i = 0;
  // The bound k < n matters: a literal ending in a backslash at the end of the text steps its end
  // past n.
  auto blank = [&](size_t from, size_t to) {
    for (size_t k = from; k < to && k < n; ++k)
      if (out[k] != '\n') out[k] = ' ';
  };
  while (i < n) {
    if (src.compare(i, 2, "//") == 0) {
      size_t j = src.find('\n', i);
      if (j == std::string::npos) j = n;
      blank(i, j);
      i = j;
    } else if (src.compare(i, 2, "/*") == 0) {
      size_t j = src.find("*/", i + 2);
      j = j == std::string::npos ? n : j + 2;
      blank(i, j);
      i = j;
    } else if (src.compare(i, 2, "R\"") == 0 && (i == 0 || !std::isalnum(static_cast<unsigned char>(src[i - 1])))) {
      const size_t open = src.find('(', i);
      if (open == std::string::npos) break;
      // A raw string ends only at its own delimiter: for R"re( the text between quote and
      // parenthesis is "re", so the end sought is )re". Quotes and backslashes inside mean
      // nothing.
      const std::string end = ")" + src.substr(i + 2, open - i - 2) + "\"";
      size_t j = src.find(end, open);
      j = j == std::string::npos ? n : j + end.size();
      blank(i + 1, j);
      i = j;
    } else if (src[i] == '"' || (src[i] == '\'' && (i == 0 || !std::isalnum(static_cast<unsigned char>(src[i - 1]))))) {
      // A single quote right after a letter or digit doesn't get here, so the separator in 1'000
      // opens no literal.
      const char q = src[i];
      size_t j = i + 1;
      while (j < n && src[j] != q) j += src[j] == '\\' ? 2 : 1;
      // Both quotes stay and only the content goes: f("{") keeps its call shape but loses the
      // brace that would upset the bracket counts.
      blank(i + 1, j);
      i = j + 1;
    } else {
      ++i;
    }
  }
  return out;
}

// The cast is needed because std::isalnum is undefined for a negative char, which a byte of UTF-8
// text can be.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Returns the index of the bracket that closes the one at open. All three kinds share one depth,
// so the text must already be stripped. Unclosed, it gives the last index, so a caller's "+ 1"
// lands on the end at most.
size_t matching(const std::string& s, size_t open) {
  int depth = 0;
  for (size_t j = open; j < s.size(); ++j) {
    if (s[j] == '(' || s[j] == '[' || s[j] == '{') ++depth;
    if (s[j] == ')' || s[j] == ']' || s[j] == '}') {
      if (--depth == 0) return j;
    }
  }
  return s.size() - 1;
}

// The full-expression around position i: from the statement's start to its
// end, never crossing a block.
std::pair<size_t, size_t> full_expression(const std::string& s, size_t at) {
  size_t a = at;
  int depth = 0;
  while (a > 0) {
    const char c = s[a - 1];
    // This must come before the depth count: a '}' met at depth 0 ends an earlier block, while one
    // inside parentheses is part of this expression. In "if (x) { y = Agg{1}; } co_await f();" the
    // walk stops here and never sees Agg.
    if (c == '}' && depth == 0) break;
    if (c == ')' || c == ']' || c == '}') ++depth;
    if (c == '(' || c == '[' || c == '{') {
      // An unmatched opener is the enclosing bracket, and the span begins just inside it. For a
      // co_await in a lambda's body that is the body's brace, so the lambda's own captures stay
      // out.
      if (depth == 0) break;
      --depth;
    }
    if (c == ';' && depth == 0) break;
    --a;
  }
  size_t b = at;
  depth = 0;
  for (; b < s.size(); ++b) {
    const char c = s[b];
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    // A semicolon deeper down, as in the body of a lambda argument, doesn't end the expression.
    if (c == ';' && depth == 0) break;
  }
  return {a, b};
}

size_t previous_token(const std::string& s, size_t i) {
  while (i > 0 && std::isspace(static_cast<unsigned char>(s[i - 1]))) --i;
  return i;  // one past the previous token's last character; 0 when none
}

std::string word_before(const std::string& s, size_t end) {
  size_t k = end;
  while (k > 0 && word_char(s[k - 1])) --k;
  return s.substr(k, end - k);
}

// True for captures that copy nothing: "&", "this" and "&name". A plain name, "=", "*this" and "s
// = std::move(s)" all put an object into the closure. Whitespace goes first, since pieces cut at
// commas arrive as " this".
bool harmless_capture(std::string c) {
  c.erase(std::remove_if(c.begin(), c.end(), [](char x) { return std::isspace(static_cast<unsigned char>(x)); }),
          c.end());
  return c == "&" || c == "this" || (c.size() > 1 && c[0] == '&');
}

struct Finding {
  // Offset into the source as given, which the last test turns into a line number.
  size_t at;
  std::string what;
};

// What lies in [a, b), nested lambda bodies left out.
void findings_in(const std::string& s, size_t a, size_t b, std::vector<Finding>& out) {
  // Matches what may stand between a capture list's ']' and the body, and ends on the body's '{';
  // the code below relies on that to find the brace.
  static const std::regex lambda_tail(R"(^\s*(\([^{;]*?\))?\s*((mutable|noexcept|constexpr)\s*)*(->[^{;]*)?\{)");
  static const std::regex type_name(R"(([A-Za-z_]\w*(::[A-Za-z_]\w*)*(<[^;{}()]*>)?)\s*$)");
  // Words that can stand before a bracket without being a type name or an indexed object.
  static const std::vector<std::string> keywords = {"co_await", "return", "co_return", "else", "do", "try",
                                                    "mutable", "noexcept", "const", "override", "case"};
  for (size_t i = a; i < b;) {
    const char c = s[i];
    const size_t p = previous_token(s, i);
    const char before = p > 0 ? s[p - 1] : ';';
    const std::string word = word_before(s, p);
    const bool keyword = std::find(keywords.begin(), keywords.end(), word) != keywords.end();
    // After a name, ')' or ']' the bracket is a subscript, as in v[i]; it falls through to the end
    // of the loop and its inside is scanned too. After a keyword such as co_await it can still
    // open a lambda.
    if (c == '[' && !(word_char(before) && !keyword) && before != ')' && before != ']') {
      const size_t close = matching(s, i);
      std::smatch m;
      const std::string rest = s.substr(close + 1, std::min<size_t>(400, s.size() - close - 1));
      if (std::regex_search(rest, m, lambda_tail)) {
        const std::string caps = s.substr(i + 1, close - i - 1);
        bool bad = false;
        size_t from = 0;
        // Cuts the list at commas; one copying piece condemns the whole closure. "&v, this"
        // passes, "&v, p" doesn't, and an empty list is never bad.
        while (!caps.empty() && from <= caps.size()) {
          size_t comma = caps.find(',', from);
          if (comma == std::string::npos) comma = caps.size();
          if (!harmless_capture(caps.substr(from, comma - from))) bad = true;
          from = comma + 1;
        }
        if (bad) out.push_back({i, "a lambda capturing by copy [" + caps + "]"});
        // The match's last character is the body's '{', hence the - 1: for "[p] { return *p; }"
        // the tail " {" has length 2. The body is skipped because a co_await inside it gets a span
        // of its own from scan().
        i = matching(s, close + 1 + static_cast<size_t>(m.length(0)) - 1) + 1;
        continue;
      }
      i = close + 1;
      continue;
    }
    if (c == '{') {
      std::string what;
      if ((word_char(before) || before == '>') && !keyword) {
        std::smatch m;
        // Only the 200 characters before the brace are searched for the type name, which the
        // pattern ties to their end.
        const std::string head = s.substr(p >= 200 ? p - 200 : 0, p >= 200 ? 200 : p);
        if (std::regex_search(head, m, type_name)) what = m[1].str() + "{...}";
      } else if (before == '(' || before == ',' || before == '=') {
        what = "a braced list {...}";
      }
      if (!what.empty()) out.push_back({i, what});
      // Nested braces go with the outer one, so ipc::Data{ipc::data::Options{}} is one finding.
      // Blocks and other unreported braces are skipped the same way.
      i = matching(s, i) + 1;
      continue;
    }
    ++i;
  }
}

std::vector<Finding> scan(const std::string& source) {
  const std::string s = strip(source);
  std::vector<Finding> out;
  std::vector<std::pair<size_t, size_t>> seen;
  for (size_t i = s.find("co_await"); i != std::string::npos; i = s.find("co_await", i + 8)) {
    // The match must be a whole word; 8 is the length of "co_await".
    if ((i > 0 && word_char(s[i - 1])) || (i + 8 < s.size() && word_char(s[i + 8]))) continue;
    const auto span = full_expression(s, i);
    // Two co_awaits in one expression give the same span, which would otherwise be reported twice.
    if (std::find(seen.begin(), seen.end(), span) != seen.end()) continue;
    seen.push_back(span);
    findings_in(s, span.first, span.second, out);
  }
  return out;
}

// A default argument is built in the caller's full-expression: `Env env = {}`
// on a function that returns an awaitable is the same fault at every call
// that leaves it out. `Env env = Env()` is sound.
std::vector<Finding> scan_defaults(const std::string& source) {
  // Takes "= {" and "= Env{", but not "= Env()", where a parenthesis follows the name.
  static const std::regex braced_default(R"(=\s*([A-Za-z_][\w:]*(<[^;{}()]*>)?\s*)?\{)");
  const std::string s = strip(source);
  std::vector<Finding> out;
  for (size_t i = s.find("awaitable<"); i != std::string::npos; i = s.find("awaitable<", i + 10)) {
    if (i > 0 && word_char(s[i - 1])) continue;
    // Index of the '<'. The loop counts nested ones, so awaitable<kmr_common::Result<X>> ends at
    // the second '>'; a ';', '{' or '(' first means this isn't a return type to follow.
    size_t j = i + 9;
    for (int depth = 0; j < s.size(); ++j) {
      if (s[j] == '<') ++depth;
      if (s[j] == '>' && --depth == 0) break;
      if (s[j] == ';' || s[j] == '{' || s[j] == '(') break;
    }
    if (j >= s.size() || s[j] != '>') continue;
    size_t k = j + 1;
    while (k < s.size() && std::isspace(static_cast<unsigned char>(s[k]))) ++k;
    const size_t name = k;
    while (k < s.size() && (word_char(s[k]) || s[k] == ':')) ++k;
    // Only a name directly followed by '(' is a function here; a lambda's "-> awaitable<void> {"
    // has no name and drops out.
    if (k == name || k >= s.size() || s[k] != '(') continue;
    const size_t close = matching(s, k);
    // Ends before the closing parenthesis, so "Agg a = {}" in the function's body isn't taken for
    // a default. It starts at k, which is why k is added back to each match position.
    const std::string params = s.substr(k, close - k);
    for (std::sregex_iterator m(params.begin(), params.end(), braced_default), end; m != end; ++m)
      out.push_back({k + static_cast<size_t>(m->position(0)), "a braced default argument of " + s.substr(name, k - name)});
  }
  return out;
}

TEST(CoroutineTemporaries, BracedDefaultsOfAwaitableFunctions) {
  struct Case {
    const char* code;
    size_t findings;
  };
  const Case cases[] = {
      {"boost::asio::awaitable<int> k(int a, Env env = {});", 1},
      {"asio::awaitable<kmr_common::Result<X>> Client::f(Env env = Env{}, Opt o = {1, 2});", 2},
      {"asio::awaitable<void> k(Env env = Env());", 0},
      {"int k(Env env = {});", 0},
      {"asio::awaitable<void> k(Env env) { Agg a = {}; co_return; }", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_defaults(c.code).size(), c.findings) << c.code;
}

TEST(CoroutineTemporaries, TheScannerTellsTheBrokenFormsFromTheSoundOnes) {
  struct Case {
    const char* code;
    size_t findings;
  };
  const Case cases[] = {
      {"co_await k([p] { return *p; });", 1},
      {"co_await k([s = std::move(s)]() mutable -> awaitable<int> { co_return 1; });", 1},
      {"co_await k([=]() { return v; });", 1},
      {"auto r = co_await k(H{p});", 1},
      {"co_await kh({});", 1},
      {"co_await c.send(ipc::Data{ipc::data::Options{}});", 1},
      {"co_await f(Env{.s = s}, x);", 1},
      {"if (!(co_await c->send(Data{X{}})).ok()) return;", 1},
      {"co_await k([&] { return v; });", 0},
      {"co_await k([&v, this]() { return v; });", 0},
      {"co_await k(H());", 0},
      {"H h{p}; co_await k(h);", 0},
      {"auto fn = [p] { return *p; };\nco_await k(std::move(fn));", 0},
      {"co_spawn(ex, [p]() -> awaitable<void> { co_await x(); }, detached);", 0},
      {"co_await run([&]() -> awaitable<void> { co_spawn(ex, [p]() {}, detached); });", 0},
      {"v[i] = co_await f(a[j]);", 0},
      {"co_await f(\"{\"); // Agg{x}", 0},
      {"if (x) { y = Agg{1}; }\nco_await f();", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(scan(c.code).size(), c.findings) << c.code;
}

TEST(CoroutineTemporaries, NoneInOurSources) {
  const fs::path root = VELTRANO_SOURCE_DIR;
  std::vector<std::string> found;
  for (const char* dir : {"src", "libs", "tests", "bench", "host", "tools"}) {
    // The directory iterator throws on a folder that doesn't exist.
    if (!fs::exists(root / dir)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root / dir)) {
      const auto ext = e.path().extension();
      if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp" && ext != ".h")) continue;
      if (e.path().filename() == "coroutine_temporaries_test.cpp") continue;
      std::ifstream f(e.path(), std::ios::binary);
      const std::string src((std::istreambuf_iterator<char>(f)), {});
      // A file that never spells "awaitable" is passed over before the slower scans.
      if (src.find("awaitable") == std::string::npos) continue;
      auto all = scan(src);
      for (auto& d : scan_defaults(src)) all.push_back(std::move(d));
      for (const auto& x : all) {
        const auto line = std::count(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(x.at), '\n') + 1;
        found.push_back(fs::relative(e.path(), root).string() + ":" + std::to_string(line) + ": " + x.what);
      }
    }
  }
  // All findings go into one failure message, so a single run shows every place to change.
  std::string list;
  for (const auto& f : found) list += "  " + f + "\n";
  EXPECT_TRUE(found.empty()) << "brace-built temporaries in a co_await expression; name them first:\n" << list;
}

}  // namespace
