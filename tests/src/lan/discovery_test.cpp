// LAN discovery: the datagrams, the merge into the stored peers, the listener
// and a whole run on loopback, wake-on-LAN packets.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <poll.h>

#include <atomic>
#include <future>
#include <stop_token>
#include <thread>

#include "kmr_common/config/lan_peers.hpp"
#include "kmr_common/log/log.hpp"
#include "lan/discovery.hpp"
#include "tests/src/rendezvous_link/link_fixture.hpp"

namespace marivolte::lan {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using kmr_common::config::DiscoveryPeer;

TEST(LanDatagrams, PingPongAndMagicPacket) {
  EXPECT_EQ(ping_bytes().hex(), "b201060a0470696e67");
  DeviceInfo d{"123456789", "alice", "My-Mac", "Mac OS"};
  auto pong = make_pong(d, "0a:1b:2c:3d:4e:5f").peer_discovery();
  EXPECT_EQ(pong.cmd, "pong");
  EXPECT_EQ(pong.hostname, "my-mac");
  EXPECT_EQ(pong.mac, "0a:1b:2c:3d:4e:5f");
  d.hostname = "LocalHost";
  EXPECT_EQ(make_pong(d, "").peer_discovery().hostname, "unknown");

  auto mac = parse_mac("0a:1b:2c:3d:4e:5f");
  ASSERT_TRUE(mac);
  EXPECT_EQ(mac_text(*mac), "0a:1b:2c:3d:4e:5f");
  EXPECT_FALSE(parse_mac("0a:1b:2c:3d:4e"));
  EXPECT_FALSE(parse_mac("0a:1b:2c:3d:4e:5g"));
  auto packet = magic_packet(*mac);
  ASSERT_EQ(packet.size(), 102u);
  EXPECT_EQ(packet.hex().substr(0, 12), "ffffffffffff");
  EXPECT_EQ(packet.hex().substr(12 + 15 * 12), "0a1b2c3d4e5f");
}

DiscoveryPeer peer(std::string id, std::string user, std::string ip, std::string mac) {
  return DiscoveryPeer{std::move(id), std::move(user), "h", "Mac OS", true, {{std::move(ip), std::move(mac)}}};
}

TEST(LanMerge, AnswersGoFirstTwoInterfacesMergeSilentPeersStayOffline) {
  std::vector<DiscoveryPeer> stored{peer("111111111", "bob", "10.0.0.9", "m9"), peer("222222222", "eve", "10.0.0.8", "m8")};
  PeerMerge m(stored);
  m.add(peer("222222222", "eve", "10.0.0.2", "m2"));
  m.add(peer("222222222", "eve", "10.0.1.2", "m3"));
  ASSERT_EQ(m.peers().size(), 2u);
  EXPECT_EQ(m.peers()[0].id, "222222222");
  EXPECT_TRUE(m.peers()[0].online);
  EXPECT_EQ(m.peers()[0].ip_mac, (std::map<std::string, std::string>{{"10.0.0.2", "m2"}, {"10.0.1.2", "m3"}}));
  EXPECT_EQ(m.peers()[1].id, "111111111");
  EXPECT_FALSE(m.peers()[1].online);
}

// Keyed by (id, user name), newest first, the oldest dropped past the cap,
// and a repeated identical answer changes nothing.
TEST(LanMerge, TheNewestPeersUpToTheCapAndChangedOnlyWhenTheListIs) {
  std::vector<DiscoveryPeer> stored{peer("111111111", "a", "10.0.0.1", "m1"), peer("111111112", "b", "10.0.0.2", "m2"),
                                    peer("111111113", "c", "10.0.0.3", "m3")};
  PeerMerge m(stored, 2);
  EXPECT_TRUE(m.changed()) << "the stored list was over the cap";
  ASSERT_EQ(m.peers().size(), 2u);
  EXPECT_EQ(m.peers()[0].id, "111111111");
  m.mark_stored();
  for (const char* user : {"u1", "u2", "u3"}) m.add(peer("222222222", user, "10.0.0.9", "m9"));
  ASSERT_EQ(m.peers().size(), 2u);
  EXPECT_EQ(m.peers()[0].username, "u3");
  EXPECT_EQ(m.peers()[1].username, "u2");
  m.mark_stored();
  m.add(peer("222222222", "u3", "10.0.0.9", "m9"));
  EXPECT_FALSE(m.changed());
  m.add(peer("222222222", "u2", "10.0.0.9", "m9"));
  EXPECT_TRUE(m.changed());
  EXPECT_EQ(m.peers()[0].username, "u2");
}

uint16_t free_udp_port() {
  asio::io_context io;
  udp::socket s(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  return s.local_endpoint().port();
}

class LanTest : public testing::LinkFixture {
 protected:
  void start_listener(std::string mac) {
    listener_env_.port = free_udp_port();
    listener_env_.device = [] { return DeviceInfo{"123456789", "alice", "Peer-Host", "Mac OS"}; };
    listener_env_.get_mac = [mac](const asio::ip::address&) { return mac; };
    listener_env_.enabled = [] { return true; };
    listener_ = std::thread([this] { result_ = start_listening(listener_env_, stop_); });
  }
  void TearDown() override {
    stop_ = true;
    if (listener_.joinable()) listener_.join();
    LinkFixture::TearDown();
  }
  LanEnv run_env(std::string own_mac) {
    LanEnv e;
    e.port = listener_env_.port;
    e.broadcast = asio::ip::address_v4::loopback();
    e.idle_end = std::chrono::milliseconds(300);
    e.local_ipv4 = [] { return std::vector<asio::ip::address>{asio::ip::address_v4::loopback()}; };
    e.get_mac = [own_mac](const asio::ip::address&) { return own_mac; };
    e.push = [this](const std::string& ev) { pushed_.push_back(ev); };
    return e;
  }
  // Pings until the listener answers (it may still be binding); bounded.
  std::optional<kmr::PeerDiscovery> ping_listener() {
    udp::socket s(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto ping = ping_bytes();
    for (int i = 0; i < 50; ++i) {
      s.send_to(asio::buffer(ping.data(), ping.size()),
                udp::endpoint(asio::ip::address_v4::loopback(), listener_env_.port));
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      std::array<uint8_t, 2048> buf{};
      const size_t n = s.receive(asio::buffer(buf));
      auto m = kmr::RendezvousMessage::parse_from_bytes(std::span<const uint8_t>(buf.data(), n));
      if (m.ok() && m->has_peer_discovery()) return m->peer_discovery();
    }
    return std::nullopt;
  }
  // Sends one ping from `from`; then, as a barrier, pings from 127.0.0.3 and
  // waits for that answer: the listener reads one socket in order, so every
  // answer to the earlier pings has been sent by then. Returns how many
  // answers `from` got.
  size_t answers_to(udp::socket& from, int pings) {
    const auto ping = ping_bytes();
    const udp::endpoint to(asio::ip::address_v4::loopback(), listener_env_.port);
    for (int i = 0; i < pings; ++i) from.send_to(asio::buffer(ping.data(), ping.size()), to);
    udp::socket barrier(io_, udp::endpoint(asio::ip::make_address("127.0.0.3"), 0));
    barrier.send_to(asio::buffer(ping.data(), ping.size()), to);
    pollfd p{barrier.native_handle(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1) << "the barrier ping was not answered";
    size_t n = 0;
    for (;;) {
      pollfd q{from.native_handle(), POLLIN, 0};
      if (::poll(&q, 1, 0) != 1) break;
      std::array<uint8_t, 2048> buf{};
      from.receive(asio::buffer(buf));
      ++n;
    }
    return n;
  }
  LanEnv listener_env_;
  std::atomic<bool> stop_{false};
  kmr_common::Status result_;
  std::thread listener_;
  std::vector<std::string> pushed_;
};

// Who the listener answers: the sender's network must be the one of the
// local address the answer leaves from; link-local always.
TEST(LanListenerRule, AnswersOnlyDirectlyConnectedSenders) {
  const auto a = [](const char* t) { return asio::ip::make_address_v4(t); };
  const std::vector<LocalNetwork> nets{{a("192.168.1.5"), 24}, {a("10.0.0.7"), 8}, {a("127.0.0.1"), 8}};
  struct Case {
    const char* sender;
    const char* local;
    bool answered;
  };
  for (const Case& c : {Case{"192.168.1.77", "192.168.1.5", true}, Case{"192.168.2.77", "192.168.1.5", false},
                        Case{"8.8.8.8", "192.168.1.5", false}, Case{"10.200.3.4", "10.0.0.7", true},
                        Case{"10.200.3.4", "192.168.1.5", false}, Case{"169.254.9.9", "192.168.1.5", true},
                        Case{"127.0.0.9", "127.0.0.1", true}, Case{"203.0.113.9", "203.0.113.1", false}}) {
    EXPECT_EQ(answers_sender(a(c.sender), a(c.local), nets), c.answered) << c.sender << " via " << c.local;
  }
}

TEST_F(LanTest, ListenerAnswersAPingWithAPong) {
  start_listener("0a:00:00:00:00:01");
  auto pong = ping_listener();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->cmd, "pong");
  EXPECT_EQ(pong->id, "123456789");
  EXPECT_EQ(pong->hostname, "peer-host");
  EXPECT_EQ(pong->mac, "0a:00:00:00:00:01");
}

TEST_F(LanTest, ARunStoresThePeerAndPushesTheListButDropsItsOwnPong) {
  start_listener("0a:00:00:00:00:01");
  ASSERT_TRUE(ping_listener());  // the run itself pings once
  ASSERT_TRUE(discover(run_env("0a:00:00:00:00:02")).ok());
  auto stored = kmr_common::config::LanPeers::load().peers;
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].id, "123456789");
  EXPECT_TRUE(stored[0].online);
  EXPECT_EQ(stored[0].ip_mac.at("127.0.0.1"), "0a:00:00:00:00:01");
  ASSERT_FALSE(pushed_.empty());
  EXPECT_NE(pushed_.back().find("load_lan_peers"), std::string::npos);

  // The same MAC on both ends: the answer is this device's own.
  kmr_common::config::LanPeers::store({});
  ASSERT_TRUE(discover(run_env("0a:00:00:00:00:01")).ok());
  EXPECT_TRUE(kmr_common::config::LanPeers::load().peers.empty());
}


// A sender outside the networks of the answering interface gets nothing;
// answers to one sender are gated (a burst, then one per second of the
// listener's clock), other senders are not held up by it.
TEST_F(LanTest, ListenerAnswersOnlyTheLocalNetworkAndGatesEachSender) {
  kmr_common::config::ManualClock clock;
  listener_env_.clock = &clock;
  // Loopback answers from 127.0.0.1: as the network 127.0.0.0/30 it holds
  // 127.0.0.3 (the barrier) but not 127.0.0.5.
  listener_env_.local_networks = [] {
    return std::vector<LocalNetwork>{{asio::ip::make_address_v4("127.0.0.1"), 30}};
  };
  start_listener("0a:00:00:00:00:01");
  ASSERT_TRUE(ping_listener());  // bound; one answer of 127.0.0.1's burst used
  udp::socket stranger(io_, udp::endpoint(asio::ip::make_address("127.0.0.5"), 0));
  EXPECT_EQ(answers_to(stranger, 3), 0u) << "127.0.0.5 is on no network of the answering address";

  udp::socket local(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  EXPECT_EQ(answers_to(local, 6), static_cast<size_t>(kAnswerBurst - 1));
  clock.advance(kAnswerEvery);
  EXPECT_EQ(answers_to(local, 3), 1u);
}

// Something that keeps sending to a run does not keep it alive past its cap.
TEST_F(LanTest, ARunEndsAtItsCapWhileAPeerKeepsSending) {
  kmr_common::config::ManualClock clock;
  udp::socket fake_listener(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  listener_env_.port = fake_listener.local_endpoint().port();
  LanEnv env = run_env("0a:00:00:00:00:02");
  env.clock = &clock;
  std::atomic<bool> done{false};
  std::atomic<int> sent{0};
  // Learns each run socket from its ping, then pings it back without pause.
  std::thread pinger([&] {
    std::vector<udp::endpoint> runs;
    const auto ping = ping_bytes();
    while (!done) {
      pollfd p{fake_listener.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 1) == 1) {
        std::array<uint8_t, 2048> buf{};
        udp::endpoint from;
        fake_listener.receive_from(asio::buffer(buf), from);
        runs.push_back(from);
      }
      for (const auto& r : runs) {
        boost::system::error_code ec;
        fake_listener.send_to(asio::buffer(ping.data(), ping.size()), r, 0, ec);
        ++sent;
      }
    }
  });
  env.idle_end = std::chrono::milliseconds(1000);
  auto run = std::async(std::launch::async, [&] { return discover(env); });
  // The run's clock moves in steps well inside its idle time, each step
  // fed by the pinger: only the cap can end it.
  const auto step = std::chrono::milliseconds(100);
  bool alive_before_cap = true;
  for (auto t = std::chrono::milliseconds(0); t < kMaxRun; t += step) {
    const int target = sent + 5;
    while (sent < target && run.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    }
    if (run.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
      alive_before_cap = false;
      break;
    }
    clock.advance(step);
  }
  EXPECT_TRUE(alive_before_cap) << "the run ended before its cap";
  const bool ended = run.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  done = true;
  pinger.join();
  ASSERT_TRUE(ended) << "the run outlived its cap";
  EXPECT_TRUE(run.get().ok());
}

// Quitting ends a run at once: on a clock that never moves only the stop can.
TEST_F(LanTest, AStopEndsARunBeforeItsTimes) {
  kmr_common::config::ManualClock clock;
  LanEnv env = run_env("0a:00:00:00:00:02");
  env.clock = &clock;
  std::stop_source quit;
  env.stop = quit.get_token();
  auto run = std::async(std::launch::async, [&] { return discover(env); });
  EXPECT_NE(run.wait_for(std::chrono::milliseconds(50)), std::future_status::ready) << "ended before the stop";
  quit.request_stop();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the stop did not end the run";
  EXPECT_TRUE(run.get().ok());
}

// A neighbour answering one ping with a flood of pongs, each with a new user
// name, from two addresses: each address gets its share of the run, the
// list keeps the newest within its cap, and runs that change nothing write
// and push nothing.
TEST_F(LanTest, AFloodOfAnswersIsCappedPerSenderAndTheListKeepsTheNewest) {
  udp::socket fake_listener(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket second(io_, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  listener_env_.port = fake_listener.local_endpoint().port();
  LanEnv env = run_env("0a:00:00:00:00:02");
  env.max_peers = 4;
  env.max_answers_per_sender = 3;
  std::atomic<bool> flood{true};
  std::thread neighbour([&] {
    bool answered = false;
    while (flood) {
      pollfd p{fake_listener.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 5) != 1) continue;
      std::array<uint8_t, 2048> buf{};
      udp::endpoint run;
      fake_listener.receive_from(asio::buffer(buf), run);
      if (std::exchange(answered, true) || !flood) continue;  // the first ping only: one order of arrival
      for (auto [from, prefix] : {std::pair{&fake_listener, "u"}, std::pair{&second, "v"}}) {
        for (int i = 0; i < 40; ++i) {
          auto pong = make_pong({"123456789", prefix + std::to_string(i), "Host", "Linux"}, "0a:00:00:00:00:09");
          auto bytes = pong.write_to_bytes();
          boost::system::error_code ec;
          from->send_to(asio::buffer(bytes->data(), bytes->size()), run, 0, ec);
        }
      }
    }
  });
  const bool ran = discover(env).ok();
  const size_t pushes = pushed_.size();
  flood = false;
  neighbour.join();
  ASSERT_TRUE(ran);
  std::vector<std::string> users;
  for (const auto& p : kmr_common::config::LanPeers::load().peers) users.push_back(p.username);
  EXPECT_EQ(users, (std::vector<std::string>{"v2", "v1", "v0", "u2"}));
  // At most one push per answer taken; the dropped ones change nothing.
  EXPECT_GE(pushes, 1u);
  EXPECT_LE(pushes, 6u);

  // Nobody answers: the peers go offline once, then nothing changes.
  ASSERT_TRUE(discover(env).ok());
  EXPECT_EQ(pushed_.size(), pushes + 1);
  ASSERT_TRUE(discover(env).ok());
  EXPECT_EQ(pushed_.size(), pushes + 1);
}

// A neighbour floods a run with answers of an invalid id from two
// addresses: they are counted under the run's caps and the run writes one
// line about them, however many arrive. A valid answer from a third address,
// sent after them, tells the test the flood has been read.
TEST_F(LanTest, AFloodOfInvalidAnswersWritesOneLineForTheRun) {
  kmr_common::config::ManualClock clock;
  udp::socket fake_listener(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  udp::socket second(io_, udp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
  udp::socket valid(io_, udp::endpoint(asio::ip::make_address("127.0.0.3"), 0));
  listener_env_.port = fake_listener.local_endpoint().port();
  LanEnv env = run_env("0a:00:00:00:00:02");
  env.clock = &clock;
  env.max_answers_per_sender = 40;
  std::atomic<int> pushes{0};
  env.push = [&](const std::string&) { ++pushes; };
  kmr_common::log::ScopedCapture logs;
  std::atomic<bool> flood{true};
  std::thread neighbour([&] {
    std::optional<udp::endpoint> run;
    const auto send = [&](udp::socket& from, const std::string& id) {
      auto bytes = make_pong({id, "u", "Host", "Linux"}, "0a:00:00:00:00:09").write_to_bytes();
      boost::system::error_code ec;
      from.send_to(asio::buffer(bytes->data(), bytes->size()), *run, 0, ec);
    };
    while (flood) {
      pollfd p{fake_listener.native_handle(), POLLIN, 0};
      if (!run && ::poll(&p, 1, 5) == 1) {
        std::array<uint8_t, 2048> buf{};
        udp::endpoint from;
        fake_listener.receive_from(asio::buffer(buf), from);
        run = from;
        for (int i = 0; i < 200; ++i) {
          send(fake_listener, "bad id " + std::to_string(i));
          send(second, "");
        }
      }
      if (run) send(valid, "123456789");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto ran = std::async(std::launch::async, [&] { return discover(env); });
  for (int i = 0; i < 2000 && pushes == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  flood = false;
  neighbour.join();
  clock.advance(kMaxRun);
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the run outlived its cap";
  ASSERT_TRUE(ran.get().ok());
  ASSERT_GT(pushes.load(), 0) << "the valid answer never arrived";
  std::vector<std::string> invalid;
  for (const auto& l : logs.lines()) {
    if (l.message.find("invalid peer id") != std::string::npos) invalid.push_back(l.message);
  }
  ASSERT_EQ(invalid.size(), 1u);
  EXPECT_NE(invalid[0].find("from 2 senders: 127.0.0.1 ("), std::string::npos) << invalid[0];
  EXPECT_NE(invalid[0].find(", 127.0.0.2 ("), std::string::npos) << invalid[0];
  EXPECT_LE(logs.lines().size(), 12u);
}

}  // namespace
}  // namespace marivolte::lan
