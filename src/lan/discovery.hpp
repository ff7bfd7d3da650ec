// LAN discovery and wake-on-LAN.
//
// Every background server answers discovery pings on UDP port 21119 with a
// pong describing the device (start_listening, a blocking loop on a thread
// of its own). A discovery run (discover) broadcasts the 9-byte ping from
// every local IPv4 address, collects pongs until each receiver has been idle
// for a while, merges them into the stored LAN peers and, when that changed
// the list, stores it and pushes it to the UI. A run takes at most
// max_answers_per_sender answers from one address and max_run_answers in
// all; the list keeps the newest max_peers. Ports, the broadcast address and the idle time are injectable so
// tests stay on loopback.
//
// The listener answers only senders on a network directly connected to the
// interface the answer leaves from (or link-local), and each sender address
// at most kAnswerBurst times at once and once a second after that: a pong is
// several times the size of a ping, and answering the world would make every
// device a reflector. A run ends kMaxRun after it started even while
// something keeps sending to it.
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
#include <list>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/lan_peers.hpp"
#include "kmr_common/rendezvous.hpp"

namespace marivolte::lan {

inline constexpr uint16_t kLanPort = 21119;
inline constexpr size_t kReceiveBuffer = 2048;
inline constexpr std::chrono::milliseconds kIdleEnd{3000};
inline constexpr std::chrono::milliseconds kStoreEvery{300};
inline constexpr uint16_t kWolPort = 9;
// A run normally ends kIdleEnd after the last answer; this bounds it whatever arrives.
inline constexpr std::chrono::milliseconds kMaxRun{30000};
// Per sender address: answers at once, then one per kAnswerEvery.
inline constexpr int kAnswerBurst = 4;
inline constexpr std::chrono::milliseconds kAnswerEvery{1000};
// Senders remembered by the gate; beyond it the least recently answered are forgotten.
inline constexpr size_t kAnswerGateSenders = 4096;
// The stored list keeps the newest this many peers.
inline constexpr size_t kMaxLanPeers = 256;
// Answers a run takes from one sender address, and from all of them.
inline constexpr size_t kMaxAnswersPerSender = 16;
inline constexpr size_t kMaxRunAnswers = 4096;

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

// One IPv4 address of this machine with its network's prefix length.
struct LocalNetwork {
  boost::asio::ip::address_v4 address;
  unsigned prefix = 32;
};
// The system's interfaces (getifaddrs).
std::vector<LocalNetwork> system_networks();

// Whether the listener answers `sender`, reached from the local address
// `local`: link-local senders, and senders inside the network of `local`.
bool answers_sender(const boost::asio::ip::address_v4& sender, const boost::asio::ip::address_v4& local,
                    const std::vector<LocalNetwork>& networks);

// The listener's per-sender gate (token bucket per address). Used by the
// listener's thread only.
class AnswerGate {
 public:
  bool allow(const boost::asio::ip::address& sender, std::chrono::steady_clock::time_point now);

 private:
  struct Bucket {
    double tokens = kAnswerBurst;
    std::chrono::steady_clock::time_point at;
  };
  std::map<boost::asio::ip::address, Bucket> buckets_;
};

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
  // This machine's IPv4 networks; unset: the system's interfaces.
  std::function<std::vector<LocalNetwork>()> local_networks;
  // The answer gate's and the run's time.
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
  std::chrono::milliseconds max_run = kMaxRun;
  size_t max_peers = kMaxLanPeers;
  size_t max_answers_per_sender = kMaxAnswersPerSender;
  size_t max_run_answers = kMaxRunAnswers;
  // Ends a run early, as when the process quits; unset: only the times end it.
  std::stop_token stop;
};

std::string get_mac(const boost::asio::ip::address& ip);
std::optional<boost::asio::ip::address> local_ip_for(const boost::asio::ip::address& to, uint16_t port);

// Answers pings until `stop` is set (checked at least once a second) or binding fails.
kmr_common::Status start_listening(const LanEnv& env, const std::atomic<bool>& stop);

// The collector's merge: answers of this run go to the front; an id that
// answered twice keeps every address it answered from. Peers are keyed by
// (id, user name); past `max_peers` the oldest go. changed() tells whether
// the list differs from the one it started from or was last marked stored.
class PeerMerge {
 public:
  explicit PeerMerge(std::vector<kmr_common::config::DiscoveryPeer> stored, size_t max_peers = kMaxLanPeers);
  void add(kmr_common::config::DiscoveryPeer p);
  std::vector<kmr_common::config::DiscoveryPeer> peers() const;
  bool changed() const { return changed_; }
  void mark_stored() { changed_ = false; }

 private:
  using Key = std::pair<std::string, std::string>;
  using List = std::list<kmr_common::config::DiscoveryPeer>;
  void trim();
  List peers_;  // newest first
  std::map<Key, List::iterator> by_key_;
  std::set<std::string> answered_;
  size_t max_peers_;
  bool changed_ = false;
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
// Wakes a stored LAN peer: every MAC it answered from, from every local IPv4
// address; an unknown id does nothing, a failed send is a debug line.
void send_wol_to_peer(std::string_view id, const LanEnv& env, uint16_t port = kWolPort);

}  // namespace marivolte::lan
