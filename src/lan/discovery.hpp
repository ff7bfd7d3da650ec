// LAN discovery and wake-on-LAN.
//
// Every background server answers discovery pings on UDP port 21119 with a
// pong describing the device (start_listening, a blocking loop on a thread
// of its own). A discovery run (discover) broadcasts the 9-byte ping from
// every local IPv4 address, collects pongs until each receiver has been idle
// for a while, merges them into the stored LAN peers and pushes the list to
// the UI. Ports, the broadcast address and the idle time are injectable so
// tests stay on loopback.
//
// Threading: the listener blocks its calling thread until `stop` is set or it
// fails. A run uses one receiver thread per bound socket and joins them all
// before it returns; only the collector (the calling thread) touches the list.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/lan_peers.hpp"
#include "kmr_common/rendezvous.hpp"

namespace marivolte::lan {

inline constexpr uint16_t kLanPort = 21119;
inline constexpr size_t kReceiveBuffer = 2048;
inline constexpr std::chrono::milliseconds kIdleEnd{3000};
inline constexpr std::chrono::milliseconds kStoreEvery{300};
inline constexpr uint16_t kWolPort = 9;

// B2 01 06 0A 04 "ping".
kmr_common::Bytes ping_bytes();
// "0a:1b:2c:3d:4e:5f".
std::string mac_text(const std::array<uint8_t, 6>& mac);
std::optional<std::array<uint8_t, 6>> parse_mac(std::string_view text);

struct DeviceInfo {
  std::string id;
  std::string username;
  std::string hostname;
  std::string platform = "Mac OS";
};
kmr::RendezvousMessage make_pong(const DeviceInfo& device, std::string mac);

struct LanEnv {
  uint16_t port = kLanPort;
  boost::asio::ip::address broadcast = boost::asio::ip::make_address("255.255.255.255");
  std::chrono::milliseconds idle_end = kIdleEnd;
  // This device as a pong describes it; unset: read from the settings and the system.
  std::function<DeviceInfo()> device;
  // MAC text of the interface that carries an address; unset: the system's interfaces.
  std::function<std::string(const boost::asio::ip::address&)> get_mac;
  // Local IPv4 addresses to ping from (0.0.0.0 is added); unset: the system's interfaces.
  std::function<std::vector<boost::asio::ip::address>()> local_ipv4;
  // Receives the JSON array of the stored peers; unset: nothing is pushed.
  std::function<void(const std::string&)> push;
  // The option "enable-lan-discovery"; unset: the settings.
  std::function<bool()> enabled;
};

std::string get_mac(const boost::asio::ip::address& ip);
std::optional<boost::asio::ip::address> local_ip_for(const boost::asio::ip::address& to, uint16_t port);

// Answers pings until `stop` is set (checked at least once a second) or binding fails.
kmr_common::Status start_listening(const LanEnv& env, const std::atomic<bool>& stop);

// The collector's merge: answers of this run go to the front; an id that
// answered twice keeps every address it answered from.
class PeerMerge {
 public:
  explicit PeerMerge(std::vector<kmr_common::config::DiscoveryPeer> stored);
  void add(kmr_common::config::DiscoveryPeer p);
  const std::vector<kmr_common::config::DiscoveryPeer>& peers() const { return peers_; }

 private:
  std::vector<kmr_common::config::DiscoveryPeer> peers_;
  std::set<std::string> answered_;
};

std::string peers_json(const std::vector<kmr_common::config::DiscoveryPeer>& peers);
// Stores the list and hands its JSON to env.push as {"name": "load_lan_peers", "peers": text}.
void push_lan_peers(const LanEnv& env);

// One run; "Found no bindable ipv4 addresses" when no socket could be bound.
kmr_common::Status discover(const LanEnv& env);

// 6 x FF, then the MAC 16 times.
kmr_common::Bytes magic_packet(const std::array<uint8_t, 6>& mac);
// Sends the magic packet for `mac` from `from` to the broadcast address.
kmr_common::Status send_wol(std::string_view mac, const boost::asio::ip::address& from, const LanEnv& env,
                            uint16_t port = kWolPort);

}  // namespace marivolte::lan
