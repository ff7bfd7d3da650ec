// LAN discovery: the datagrams, the merge into the stored peers, the listener
// and a whole run on loopback, wake-on-LAN packets.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <poll.h>

#include <atomic>
#include <thread>

#include "kmr_common/config/lan_peers.hpp"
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
  LanEnv listener_env_;
  std::atomic<bool> stop_{false};
  kmr_common::Status result_;
  std::thread listener_;
  std::vector<std::string> pushed_;
};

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

}  // namespace
}  // namespace marivolte::lan
