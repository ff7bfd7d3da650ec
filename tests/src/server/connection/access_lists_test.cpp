/*
 * Table checks of who may connect, by peer id and by address, with parse_whitelist feeding both
 * decisions. A list that is empty after parsing admits everyone, so a text of commas and blanks
 * restricts nothing. A list whose entries are unusable still restricts, because entries remain
 * that match no peer.
 */
#include "server/connection/access_lists.hpp"

#include <gtest/gtest.h>

namespace marivolte::server::connection {
namespace {

namespace ip = boost::asio::ip;

TEST(AccessLists, ParseWhitelistTrimsAndDropsEmpties) {
  EXPECT_EQ(parse_whitelist(" 123 , ,45*, "), (std::vector<std::string>{"123", "45*"}));
  // Trimming goes beyond ASCII: the no-break space U+00A0 and the ideographic space U+3000 are
  // removed like the tab.
  EXPECT_EQ(parse_whitelist("\u00a0a\u3000,\tb"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(parse_whitelist(" , ,, ").empty());
  EXPECT_TRUE(parse_whitelist("").empty());
}

TEST(AccessLists, WildcardAndIdTable) {
  struct Case {
    const char* entries;
    const char* id;
    bool match;
  };
  // The entry has to cover the whole id: "?" takes one character, "*" any run, even an empty one.
  // Case is ignored, also for "Ä". An entry without "@" still matches an id that carries a server
  // part.
  const Case cases[] = {
      {"", "anything", true},
      {" , , ", "anything", true},
      {" 12345* ", "123456789", true},
      {" 12345* ", "12344", false},
      {"?23456789", "123456789", true},
      {"?23456789", "123456789@server.example", true},
      {"?23456789", "1123456789", false},
      {"ABC*", "abcdef", true},
      {"abc*", "ABCdef", true},
      {"12?45", "12345", true},
      {"12?45", "1245", false},
      {"*", "", true},
      {"*", "x", true},
      {"123", "123@srv", true},
      {"123@*", "123@srv", true},
      {"123", "1234", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"9,8,7", "8", true},
      {"Äb*", "äbc", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(id_matches_whitelist(parse_whitelist(c.entries), c.id), c.match) << c.entries << " / " << c.id;
  }
}

TEST(AccessLists, IpAllowListTable) {
  struct Case {
    const char* list;
    const char* peer;
    bool admitted;
  };
  const Case cases[] = {
      {"", "203.0.113.5", true},
      {" , ", "203.0.113.5", true},
      {"10.0.0.0/8", "127.0.0.1", false},
      {"10.0.0.0/8,0.0.0.0", "127.0.0.1", true},
      {"10.0.0.0/8", "10.200.1.1", true},
      {"192.168.1.0/24", "192.168.1.77", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"192.168.1.0/24", "2001:db8::1", false},
      {"192.168.1.0/255.255.255.0", "192.168.1.9", true},
      {"192.168.1.0/255.0.255.0", "192.168.1.9", false},  // not a netmask: matches nothing
      {"192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "192.168.1.6", false},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:5::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"::/0", "2001:db8::1", true},
      {"2001:db8::/32", "10.0.0.1", false},
      {"not-a-net, 10.0.0.0/40", "10.0.0.1", false},
      // a dual-stack socket reports IPv4 peers in mapped form
      {"192.168.1.0/24", "::ffff:192.168.1.77", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ip_whitelisted(parse_whitelist(c.list), ip::make_address(c.peer)), c.admitted)
        << c.list << " / " << c.peer;
  }
}

}  // namespace
}  // namespace marivolte::server::connection
