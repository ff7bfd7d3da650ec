// Which rendezvous server, its port, and the latency bookkeeping.
#include <gtest/gtest.h>

#include "config_fixture.hpp"

namespace kmr_common::config {
namespace {

using Rendezvous = ConfigFixture;

void set_serial(int32_t s) {
  Config2 c = Config2::get();
  c.serial = s;
  Config2::set(c);
}

TEST(RendezvousPort, AddedWhereNoneIsGiven) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1:21116"},
      {"rs.example.com", "rs.example.com:21116"},
      {"rs.example.com:8080", "rs.example.com:8080"},
      {" 10.0.0.1 \t", "10.0.0.1:21116"},
      {"[::1]", "[::1]:21116"},
      {"[::1]:5", "[::1]:5"},
      {"::1", "[::1]:21116"},
      {"2001:db8::7", "[2001:db8::7]:21116"},
      {"fe80::1%eth0", "[fe80::1%eth0]:21116"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(with_default_rendezvous_port(c.in), c.out) << c.in;
}

TEST_F(Rendezvous, ServerList) {
  EXPECT_EQ(Config::get_rendezvous_servers(), std::vector<std::string>{std::string(kDefaultRendezvousServer)});
  Config::set_option("rendezvous-servers", "10.0.0.1, 10.0.0.2,,localhost, [::1] ,::2");
  set_serial(3);
  EXPECT_EQ(Config::get_rendezvous_servers(), std::vector<std::string>{std::string(kDefaultRendezvousServer)});
  set_serial(4);
  EXPECT_EQ(Config::get_rendezvous_servers(), (std::vector<std::string>{"10.0.0.1", "10.0.0.2", "[::1]", "::2"}));
  Config::set_option("rendezvous-servers", "localhost,,");
  EXPECT_EQ(Config::get_rendezvous_servers(), std::vector<std::string>{std::string(kDefaultRendezvousServer)});
  Config::set_option("custom-rendezvous-server", " my.server,with.comma ");
  EXPECT_EQ(Config::get_rendezvous_servers(), std::vector<std::string>{"my.server,with.comma"});
}

TEST_F(Rendezvous, ServerInUse) {
  EXPECT_EQ(Config::get_rendezvous_server(), std::string(kDefaultRendezvousServer) + ":21116");
  Config2 c = Config2::get();
  c.rendezvous_server = "fast.example.com";
  Config2::set(c);
  EXPECT_EQ(Config::get_rendezvous_server(), "fast.example.com:21116");
  Config::set_option("custom-rendezvous-server", "10.0.0.1");
  EXPECT_EQ(Config::get_rendezvous_server(), "10.0.0.1:21116");
  Config::set_option("custom-rendezvous-server", "[::1]");
  EXPECT_EQ(Config::get_rendezvous_server(), "[::1]:21116");
}

TEST_F(Rendezvous, FastestMeasuredServerIsStored) {
  ino_t last = 0;
  auto step = [&](const char* host, int64_t latency) {
    Config::update_latency(host, latency);
    ino_t now = inode(second_file());
    bool wrote = now != last;
    last = now;
    return std::pair{Config2::get().rendezvous_server, wrote};
  };
  using R = std::pair<std::string, bool>;
  EXPECT_EQ(step("A", 0), (R{"", false}));   // unanswered never counts
  EXPECT_EQ(step("B", -1), (R{"", false}));  // offline neither
  EXPECT_EQ(step("A", 30), (R{"A", true}));
  EXPECT_EQ(step("B", 20), (R{"B", true}));
  EXPECT_EQ(step("A", 25), (R{"B", false}));
  EXPECT_EQ(step("B", -1), (R{"A", true}));
  EXPECT_EQ(step("A", 0), (R{"A", false}));  // nothing measured remains: no change
  EXPECT_EQ(parse_file(second_file())["rendezvous_server"].value_or(std::string()), "A");
}

TEST_F(Rendezvous, OnlineState) {
  EXPECT_EQ(Config::get_online_state(), 0);
  Config::update_latency("A", -1);
  EXPECT_EQ(Config::get_online_state(), -1);
  Config::update_latency("B", 0);
  EXPECT_EQ(Config::get_online_state(), 0);
  Config::update_latency("C", 40);
  EXPECT_EQ(Config::get_online_state(), 40);
  Config::reset_online();
  EXPECT_EQ(Config::get_online_state(), 0);
}

}  // namespace
}  // namespace kmr_common::config
