#include "lan/discovery.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "protocol/rendezvous_rules.hpp"
#include "kmr_common/transport/close_on_exec.hpp"

namespace marivolte::lan {
namespace {
namespace asio = boost::asio;
using asio::ip::udp;
using kmr_common::config::DiscoveryPeer;
const kmr_common::log::Logger logger{"vuzadozedid::lan"};

void set_receive_timeout(udp::socket& s, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// asio's blocking receive waits again after the socket's time-out; the
// system call returns with EAGAIN instead, so the loops see their flags.
std::optional<size_t> receive_timed(udp::socket& s, std::span<uint8_t> buf, udp::endpoint& from) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const ssize_t n = ::recvfrom(s.native_handle(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0 || ss.ss_family != AF_INET) return std::nullopt;
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
  from = udp::endpoint(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)), ntohs(sin->sin_port));
  return static_cast<size_t>(n);
}

DeviceInfo system_device() {
  DeviceInfo d;
  d.id = kmr_common::config::Config::get_id();
  if (const char* u = std::getenv("USER")) d.username = u;
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) d.hostname = host;
  return d;
}

std::vector<asio::ip::address> system_ipv4() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    out.emplace_back(asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)));
  }
  ::freeifaddrs(list);
  return out;
}

std::string mac_for(const LanEnv& env, const asio::ip::address& ip) { return env.get_mac ? env.get_mac(ip) : get_mac(ip); }

std::optional<kmr::PeerDiscovery> parse_discovery(const uint8_t* data, size_t n) {
  auto m = kmr::RendezvousMessage::parse_from_bytes(std::span<const uint8_t>(data, n));
  if (!m.ok() || !m->has_peer_discovery()) return std::nullopt;
  return m->peer_discovery();
}

}  // namespace

kmr_common::Bytes ping_bytes() {
  kmr::RendezvousMessage m;
  kmr::PeerDiscovery d;
  d.cmd = "ping";
  m.set_peer_discovery(std::move(d));
  auto b = m.write_to_bytes();
  return b.ok() ? std::move(b).value() : kmr_common::Bytes();
}

std::string mac_text(const std::array<uint8_t, 6>& mac) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return buf;
}

std::optional<std::array<uint8_t, 6>> parse_mac(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  std::string digits;
  for (size_t i = 0; i < 6; ++i) {
    if (i > 0 && text[i * 3 - 1] != ':' && text[i * 3 - 1] != '-') return std::nullopt;
    digits.append(text.substr(i * 3, 2));
  }
  // from_hex skips spaces, colons and newlines: any of them among the digits leaves fewer bytes.
  const kmr_common::Bytes b = kmr_common::Bytes::from_hex(digits);
  if (b.size() != 6) return std::nullopt;
  std::array<uint8_t, 6> out{};
  std::copy_n(b.data(), out.size(), out.begin());
  return out;
}

kmr::RendezvousMessage make_pong(const DeviceInfo& device, std::string mac) {
  kmr::RendezvousMessage m;
  kmr::PeerDiscovery d;
  d.cmd = "pong";
  d.mac = std::move(mac);
  d.id = device.id;
  d.username = device.username;
  d.hostname = protocol::discovery_hostname(device.hostname);
  d.platform = device.platform;
  m.set_peer_discovery(std::move(d));
  return m;
}

std::vector<LocalNetwork> system_networks() {
  std::vector<LocalNetwork> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_netmask == nullptr) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
    out.push_back({asio::ip::address_v4(ntohl(sin->sin_addr.s_addr)),
                   static_cast<unsigned>(std::popcount(ntohl(mask->sin_addr.s_addr)))});
  }
  ::freeifaddrs(list);
  return out;
}

bool answers_sender(const asio::ip::address_v4& sender, const asio::ip::address_v4& local,
                    const std::vector<LocalNetwork>& networks) {
  auto in = [](const asio::ip::address_v4& a, const asio::ip::address_v4& net, unsigned prefix) {
    const uint32_t mask = prefix == 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((uint32_t{1} << (32 - prefix)) - 1);
    return (a.to_uint() & mask) == (net.to_uint() & mask);
  };
  if (in(sender, asio::ip::make_address_v4("169.254.0.0"), 16)) return true;
  return std::any_of(networks.begin(), networks.end(), [&](const LocalNetwork& n) {
    return n.address == local && in(sender, n.address, n.prefix);
  });
}

bool AnswerGate::allow(const asio::ip::address& sender, std::chrono::steady_clock::time_point now) {
  auto it = buckets_.find(sender);
  if (it == buckets_.end()) {
    if (buckets_.size() >= kAnswerGateSenders) {
      auto oldest = std::min_element(buckets_.begin(), buckets_.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      buckets_.erase(oldest);
    }
    it = buckets_.emplace(sender, Bucket{static_cast<double>(kAnswerBurst), now}).first;
  }
  Bucket& b = it->second;
  const double refill = std::chrono::duration<double>(now - b.at) / kAnswerEvery;
  b.tokens = std::min(static_cast<double>(kAnswerBurst), b.tokens + std::max(0.0, refill));
  b.at = now;
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

std::string get_mac(const asio::ip::address& ip) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string name;
  for (ifaddrs* i = list; i != nullptr && name.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !ip.is_v4()) continue;
    const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (ntohl(sin->sin_addr.s_addr) == ip.to_v4().to_uint()) name = i->ifa_name;
  }
  std::string out;
  for (ifaddrs* i = list; i != nullptr && !name.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET || name != i->ifa_name) continue;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    if (ll->sll_halen != 6) break;
    std::array<uint8_t, 6> mac{};
    std::copy(ll->sll_addr, ll->sll_addr + 6, mac.begin());
    if (mac != std::array<uint8_t, 6>{}) out = mac_text(mac);
    break;
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<asio::ip::address> local_ip_for(const asio::ip::address& to, uint16_t port) {
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(to.is_v4() ? udp::v4() : udp::v6(), ec);
  if (!ec) s.connect(udp::endpoint(to, port), ec);
  if (ec) return std::nullopt;
  auto local = s.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local.address();
}

kmr_common::Status start_listening(const LanEnv& env, const std::atomic<bool>& stop) {
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (!ec) kmr_common::close_on_exec(s.native_handle());
  if (!ec) s.bind(udp::endpoint(asio::ip::address_v4::any(), env.port), ec);
  if (ec) return kmr_common::make_error(ec.message());
  set_receive_timeout(s, std::chrono::milliseconds(1000));
  KMR_LOG_INFO(logger, "lan discovery listener started");
  std::array<uint8_t, kReceiveBuffer> buf{};
  AnswerGate gate;
  while (!stop) {
    buf.fill(0);
    udp::endpoint from;
    const auto got = receive_timed(s, buf, from);
    if (!got) continue;
    auto d = parse_discovery(buf.data(), *got);
    if (!d || d->cmd != "ping") continue;
    const bool enabled = env.enabled ? env.enabled()
                                     : kmr_common::config::option2bool(
                                           "enable-lan-discovery",
                                           kmr_common::config::Config::get_option("enable-lan-discovery"));
    if (!enabled) continue;
    const DeviceInfo me = env.device ? env.device() : system_device();
    if (!d->id.empty() && d->id == me.id) continue;
    auto local = local_ip_for(from.address(), from.port());
    if (!local || !local->is_v4()) continue;
    const auto networks = env.local_networks ? env.local_networks() : system_networks();
    if (!answers_sender(from.address().to_v4(), local->to_v4(), networks)) continue;
    if (!gate.allow(from.address(), env.clock->steady_now())) continue;
    auto bytes = make_pong(me, mac_for(env, *local)).write_to_bytes();
    if (!bytes.ok()) return kmr_common::Error{bytes.error()};
    s.send_to(asio::buffer(bytes->data(), bytes->size()), from, 0, ec);
  }
  return kmr_common::ok_status();
}

PeerMerge::PeerMerge(std::vector<DiscoveryPeer> stored, size_t max_peers) : max_peers_(max_peers) {
  for (auto& p : stored) {
    Key key{p.id, p.username};
    if (by_key_.count(key)) {
      changed_ = true;  // a repeated entry: the first one stands
      continue;
    }
    if (p.online) changed_ = true;
    p.online = false;
    peers_.push_back(std::move(p));
    by_key_.emplace(std::move(key), std::prev(peers_.end()));
  }
  trim();
}

void PeerMerge::trim() {
  while (peers_.size() > max_peers_) {
    by_key_.erase(Key{peers_.back().id, peers_.back().username});
    peers_.pop_back();
    changed_ = true;
  }
}

void PeerMerge::add(DiscoveryPeer p) {
  const bool first = answered_.insert(p.id).second;
  Key key{p.id, p.username};
  if (auto it = by_key_.find(key); it != by_key_.end()) {
    if (!first) {
      for (auto& [ip, mac] : it->second->ip_mac) p.ip_mac.emplace(ip, mac);
      p.online = true;
    }
    if (it->second == peers_.begin() && *it->second == p) return;
    peers_.erase(it->second);
    by_key_.erase(it);
  }
  peers_.push_front(std::move(p));
  by_key_.emplace(std::move(key), peers_.begin());
  changed_ = true;
  trim();
}

std::vector<DiscoveryPeer> PeerMerge::peers() const { return {peers_.begin(), peers_.end()}; }

std::string peers_json(const std::vector<DiscoveryPeer>& peers) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& p : peers) {
    a.push_back({{"id", p.id},
                 {"username", p.username},
                 {"hostname", p.hostname},
                 {"platform", p.platform},
                 {"online", p.online},
                 {"ip_mac", p.ip_mac}});
  }
  return a.dump();
}

void push_lan_peers(const LanEnv& env) {
  if (!env.push) return;
  nlohmann::json ev = {{"name", "load_lan_peers"},
                       {"peers", peers_json(kmr_common::config::LanPeers::load().peers)}};
  env.push(ev.dump());
}

namespace {

// One line for a run's answers with an invalid peer id, naming the first
// senders with their counts.
void log_invalid_answers(const std::map<std::string, size_t>& invalid_of) {
  if (invalid_of.empty()) return;
  constexpr size_t kNamed = 8;
  size_t total = 0, i = 0;
  std::string named;
  for (const auto& [sender, n] : invalid_of) {
    total += n;
    if (i++ < kNamed) named += (named.empty() ? "" : ", ") + sender + " (" + std::to_string(n) + ")";
  }
  if (i > kNamed) named += ", ...";
  KMR_LOG_WARN(logger, "Ignored {} LAN discovery responses with invalid peer id from {} senders: {}", total,
               invalid_of.size(), named);
}

}  // namespace

kmr_common::Status discover(const LanEnv& env) {
  // The cap counts from the run's start, not from whenever the ping went out.
  const auto started = env.clock->steady_now();
  asio::io_context io;
  std::vector<asio::ip::address> addrs = env.local_ipv4 ? env.local_ipv4() : system_ipv4();
  addrs.emplace_back(asio::ip::address_v4::any());
  std::vector<std::unique_ptr<udp::socket>> sockets;
  for (const auto& a : addrs) {
    auto s = std::make_unique<udp::socket>(io);
    boost::system::error_code ec;
    s->open(udp::v4(), ec);
    if (!ec) kmr_common::close_on_exec(s->native_handle());
    if (!ec) s->set_option(asio::socket_base::broadcast(true), ec);
    if (!ec) s->bind(udp::endpoint(a, 0), ec);
    if (!ec) sockets.push_back(std::move(s));
  }
  if (sockets.empty()) return kmr_common::make_error("Found no bindable ipv4 addresses");
  const auto ping = ping_bytes();
  for (auto& s : sockets) {
    boost::system::error_code ec;
    s->send_to(asio::buffer(ping.data(), ping.size()), udp::endpoint(env.broadcast, env.port), 0, ec);
    if (ec) KMR_LOG_DEBUG(logger, "{}", ec.message());
  }
  KMR_LOG_INFO(logger, "discover ping sent");

  std::mutex mu;
  std::condition_variable cv;
  std::deque<DiscoveryPeer> queue;
  std::map<std::string, size_t> answers_of;  // bounded by `taken`
  std::map<std::string, size_t> invalid_of;  // invalid answers of senders the run took one of
  size_t taken = 0;
  // Under `mu`: whether the run takes one more answer of `sender`; a sender
  // that floods the run gets no more than its share.
  auto take = [&](const std::string& sender) {
    if (taken >= env.max_run_answers || ++answers_of[sender] > env.max_answers_per_sender) return false;
    ++taken;
    return true;
  };
  size_t running = sockets.size();
  std::vector<std::thread> receivers;
  for (auto& sp : sockets) {
    udp::socket* s = sp.get();
    receivers.emplace_back([&, s] {
      boost::system::error_code ec;
      const auto own = s->local_endpoint(ec).address();
      const bool unspecified = own.is_unspecified();
      set_receive_timeout(*s, std::chrono::milliseconds(10));
      const std::string own_mac = unspecified ? std::string() : mac_for(env, own);
      auto last = env.clock->steady_now();
      std::array<uint8_t, kReceiveBuffer> buf{};
      auto running_on = [&] {
        const auto now = env.clock->steady_now();
        return now - last <= env.idle_end && now - started < env.max_run && !env.stop.stop_requested();
      };
      while (running_on()) {
        buf.fill(0);
        udp::endpoint from;
        const auto got = receive_timed(*s, buf, from);
        if (!got) continue;
        auto d = parse_discovery(buf.data(), *got);
        if (!d) continue;
        last = env.clock->steady_now();
        if (d->cmd != "pong") continue;
        const std::string sender = from.address().to_string();
        const bool valid = protocol::accept_discovery_answer(*d);
        if (!valid) {
          // Counted under the caps and told once at the end of the run: a
          // neighbour's flood must not flood the log.
          std::lock_guard g(mu);
          if (take(sender) || invalid_of.contains(sender)) ++invalid_of[sender];
          continue;
        }
        std::string local_mac = own_mac;
        if (unspecified) {
          auto l = local_ip_for(from.address(), from.port());
          local_mac = l ? mac_for(env, *l) : std::string();
        }
        // The device's own answer.
        if (!d->mac.empty() && d->mac == local_mac) continue;
        DiscoveryPeer p{d->id, d->username, d->hostname, d->platform, true, {{sender, d->mac}}};
        std::lock_guard g(mu);
        if (!take(sender)) continue;
        KMR_LOG_DEBUG(logger, "LAN peer {} at {}", p.id, sender);
        queue.push_back(std::move(p));
        cv.notify_all();
      }
      std::lock_guard g(mu);
      --running;
      cv.notify_all();
    });
  }

  PeerMerge merge(kmr_common::config::LanPeers::load().peers, env.max_peers);
  std::optional<std::chrono::steady_clock::time_point> stored_at;
  // Written and pushed only when the list changed since the last time.
  auto store = [&] {
    kmr_common::config::LanPeers::store(merge.peers());
    push_lan_peers(env);
    merge.mark_stored();
  };
  for (;;) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !queue.empty() || running == 0; });
    if (queue.empty() && running == 0) break;
    auto p = std::move(queue.front());
    queue.pop_front();
    lk.unlock();
    merge.add(std::move(p));
    const auto now = std::chrono::steady_clock::now();
    if (merge.changed() && (!stored_at || now - *stored_at > kStoreEvery)) {
      store();
      stored_at = now;
    }
  }
  for (auto& t : receivers) t.join();
  if (merge.changed()) store();
  log_invalid_answers(invalid_of);
  KMR_LOG_INFO(logger, "discover ping done");
  return kmr_common::ok_status();
}

kmr_common::Bytes magic_packet(const std::array<uint8_t, 6>& mac) {
  std::vector<uint8_t> out(6, 0xFF);
  for (int i = 0; i < 16; ++i) out.insert(out.end(), mac.begin(), mac.end());
  return kmr_common::Bytes(std::move(out));
}

kmr_common::Status send_wol(std::string_view mac, const asio::ip::address& from, const LanEnv& env, uint16_t port) {
  auto m = parse_mac(mac);
  if (!m) return kmr_common::make_error("invalid MAC address: " + std::string(mac));
  KMR_LOG_INFO(logger, "Send wol to {} of {}", mac, from.to_string());
  asio::io_context io;
  udp::socket s(io);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (!ec) s.set_option(asio::socket_base::broadcast(true), ec);
  if (!ec) s.bind(udp::endpoint(from, 0), ec);
  const auto packet = magic_packet(*m);
  if (!ec) s.send_to(asio::buffer(packet.data(), packet.size()), udp::endpoint(env.broadcast, port), 0, ec);
  if (ec) return kmr_common::make_error(ec.message());
  return kmr_common::ok_status();
}

void send_wol_to_peer(std::string_view id, const LanEnv& env, uint16_t port) {
  const auto peers = kmr_common::config::LanPeers::load().peers;
  auto it = std::find_if(peers.begin(), peers.end(), [&](const DiscoveryPeer& p) { return p.id == id; });
  if (it == peers.end() || it->ip_mac.empty()) return;
  const std::vector<asio::ip::address> local = env.local_ipv4 ? env.local_ipv4() : system_ipv4();
  for (const auto& [ip, mac] : it->ip_mac) {
    if (!parse_mac(mac)) continue;
    for (const auto& from : local) {
      if (auto r = send_wol(mac, from, env, port); !r.ok()) KMR_LOG_DEBUG(logger, "wol: {}", r.error());
    }
  }
}

}  // namespace marivolte::lan
