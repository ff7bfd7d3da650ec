// The address-form scanners against the patterns they replace (the patterns
// serve here as the oracle, on short texts only), and the long texts from
// outside that a backtracking matcher could not survive.
#include "kmr_common/transport/addr_form.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

namespace kmr_common {
namespace {

// An octet is 250 to 255, 200 to 249, or one to three digits whose first of three is 0 or 1, so
// 002 passes and 256 does not. The port may have any number of digits. The static keeps the
// pattern from being compiled on every call.
bool oracle_ipv4(const std::string& s) {
  static const std::regex re(
      R"(^(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(:\d+)?$)");
  return std::regex_match(s, re);
}
// A bare address takes no port and a bracketed one must have it. Both must begin with a hex group,
// so "::1" is refused although it is a real address.
bool oracle_ipv6(const std::string& s) {
  static const std::regex re(
      R"(^((([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4})|(\[([a-fA-F0-9]{1,4}:{1,2})+[a-fA-F0-9]{1,4}\]:\d+))$)");
  return std::regex_match(s, re);
}
// A label has up to 1 + 61 + 1 = 63 characters. The last one needs at least two and must start and
// end with a letter, so "a.bc:1" passes and "a.b:1" fails. The port is checked for one to five
// digits, not for its value.
bool oracle_domain(const std::string& s) {
  static const std::regex re(R"(^([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z][a-z-]{0,61}[a-z]:\d{1,5}$)",
                             std::regex::icase);
  return std::regex_match(s, re);
}

// The three answers for one text, compared together so that a text taken for the wrong form shows
// too. The operators give the tests equality and readable failures.
struct Forms {
  bool v4, v6, domain;
  friend bool operator==(const Forms&, const Forms&) = default;
  friend std::ostream& operator<<(std::ostream& o, const Forms& f) {
    return o << "{v4=" << f.v4 << " v6=" << f.v6 << " domain=" << f.domain << "}";
  }
};
// The members are filled by position, so this and the oracle below must keep the order v4, v6,
// domain.
Forms scanned(std::string_view s) { return {is_ipv4_form(s), is_ipv6_form(s), is_domain_port_form(s)}; }
Forms oracle(const std::string& s) { return {oracle_ipv4(s), oracle_ipv6(s), oracle_domain(s)}; }

// Includes pairs on either side of a limit, such as labels of 63 and 64 characters and ports of
// five and six digits.
TEST(AddrFormTest, SameAnswersAsThePatternsOnHonestTexts) {
  const std::vector<std::string> texts{
      "192.0.2.7", "192.0.2.7:21116", "255.255.255.255", "256.1.1.1", "1.2.3", "1.2.3.4.5", "01.002.3.4:0",
      "1.2.3.4:", "1.2.3.4:x", "1.2.3.04", "1.2.3.1234", " 1.2.3.4", "1.2.3.4 ", "1..3.4", "199.249.250.200",
      "::1", "2001:db8::1", "fe80::1:2", "[2001:db8::1]:21118", "[::1]:1", "[2001:db8::1]", "[2001:db8::1]:",
      "2001:db8:::1", "12345::1", "abcd:ef01", "a:", ":a", "[a:b]:9x", "A:B", "[a:b]]:1", "a",
      "example.test:21116", "Example.TEST:1", "a.bc:1", "a.b:1", "a-.bc:1", "-a.bc:1", "a.b-c:12345",
      "a.bc:123456", "a.bc-:1", "a.1c:1", "example.test", "example.test:", "a..bc:1", ".bc:1",
      "x.y.example.test:80", "127.0.0.1.nip.io:21116", std::string(63, 'a') + ".test:1",
      std::string(64, 'a') + ".test:1", "a." + std::string(63, 'b') + ":1", "a." + std::string(64, 'b') + ":1",
      "", ":", "[]:1", "123456789", "host:1:2", "a.bc:1\n",
  };
  for (const auto& t : texts) EXPECT_EQ(scanned(t), oracle(t)) << "'" << t << "'";
}

TEST(AddrFormTest, SameAnswersAsThePatternsOnRandomShortTexts) {
  // Texts built of the pieces the patterns care about, so that many match.
  const std::vector<std::string> pieces{"0", "7", "25", "199", "255", "256", "0255", "a", "F", "ab", "fe80", "x",
                                        "com", "Ex", "-", ".", ".", ":", ":", "::", "[", "]", "]:", "21116"};
  // A fixed seed, so that a text that fails comes up again on the next run.
  std::mt19937 rng(53);
  Forms matched{false, false, false};
  for (int n = 0; n < 30000; ++n) {
    std::string t;
    if (n % 2 == 0) {
      for (size_t k = rng() % 10; k > 0; --k) t += pieces[rng() % pieces.size()];
    } else {
      // Dotted quads with a piece or two changed.
      for (int octet = 0; octet < 4; ++octet) t += (octet ? "." : "") + pieces[rng() % 7];
      // The added 1 lets the piece also land at the very end.
      if (rng() % 2) t.insert(rng() % (t.size() + 1), pieces[rng() % pieces.size()]);
      if (rng() % 2) t += ":" + pieces[rng() % 7];
    }
    const Forms f = oracle(t);
    ASSERT_EQ(scanned(t), f) << "'" << t << "'";
    // Records which forms matched at least once. Agreement alone would prove little if both sides
    // refused every text.
    matched.v4 |= f.v4;
    matched.v6 |= f.v6;
    matched.domain |= f.domain;
  }
  EXPECT_EQ(matched, (Forms{true, true, true})) << "the texts reach every form";
}

TEST(AddrFormTest, LongTextsFromOutsideAreRefusedAtOnce) {
  // The tail ".ab:12" has six characters, so the text is exactly at the limit and is refused for
  // its label, not for its length.
  const std::string at_limit = std::string(kMaxAddressText - 6, 'a') + ".ab:12";
  EXPECT_EQ(at_limit.size(), kMaxAddressText);
  EXPECT_FALSE(is_domain_port_form(at_limit));  // labels over 63 bytes
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"30 KB of digits and dots", std::string(30 * 1024, '1')},
      {"1 MB of hex and colons", [] {
         std::string s;
         while (s.size() < (1u << 20)) s += "ab:";
         // Ending on a hex group keeps the text in the IPv6 shape, so its length is what must
         // refuse it.
         return s + "ab";
       }()},
      {"past the limit, every label well formed", [] {
         std::string s;
         // Four labels of 60 characters and their dots make 244, and the tail of 14 brings it to
         // 258.
         for (int i = 0; i < 4; ++i) s += std::string(60, 'a') + ".";
         return s + "abcdefg.test:1";
       }()},
      {"a valid IPv4 address followed by a long port", "1.2.3.4:" + std::string(kMaxAddressText, '1')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanned(c.text), (Forms{false, false, false})) << c.what;
  }
}

}  // namespace
}  // namespace kmr_common
