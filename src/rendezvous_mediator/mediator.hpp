// The rendezvous mediator's record and the process-wide state its loops and
// request tasks share: the exit and restart flags, the places among punches
// in flight, the repeat guard of requests, and the relay servers offered to
// peers.
//
// The record is owned by one registration loop and copied into each request
// task. The shared state is created on first use and lives for the process;
// every member takes its own lock only for one read or update and never
// across a wait. Times are handed in (steady clock) so tests need no sleep.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "protocol/rendezvous_rules.hpp"

namespace kmr_common {
class Stream;
}

namespace marivolte::rendezvous_mediator {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr uint16_t kRelayPort = 21117;
inline constexpr int32_t kDefaultKeepAliveMs = 60000;

// The part of "host:port" before the first "." unless it reads as a decimal
// integer (so IPv4 addresses keep the whole text).
std::string host_prefix(std::string_view host);

struct RendezvousMediator {
  std::string host;         // "host:port"
  std::string host_prefix;  // key of this server's key confirmation
  kmr_common::SocketAddr addr;
  int32_t keep_alive = kDefaultKeepAliveMs;
  // How this loop reaches its server; only a key-verified link carries grants.
  protocol::RendezvousLink link = protocol::RendezvousLink::kUnauthenticated;

  static RendezvousMediator for_host(std::string host_port, kmr_common::SocketAddr addr);
};

// The option "relay-server", else the proposal, else the rendezvous host with
// its port moved up by one.
std::string get_relay_server(std::string_view relay_server_option, std::string_view proposal,
                             std::string_view mediator_host);
std::string get_relay_server(const RendezvousMediator& m, std::string_view proposal);

// An IPv4-mapped IPv6 address as the IPv4 address it stands for, so that the
// same peer is not counted twice under two spellings.
kmr_common::SocketAddr normalize_addr(kmr_common::SocketAddr a);

// The local address of a TCP or WebSocket stream, normalized; unspecified otherwise.
kmr_common::SocketAddr local_addr_of(kmr_common::Stream& s);

// An error that changes nothing for the caller: one debug line naming the call site.
void log_only(std::string_view error, std::source_location at = std::source_location::current());

// ---- flags of the start-all cycle
struct MediatorFlags {
  std::atomic<bool> exit_requested{false};
  std::atomic<bool> restart_requested{false};
  std::atomic<bool> deploy_required{false};
  std::atomic<bool> pk_registered{false};
};
MediatorFlags& flags();
// Ends the running cycle; the start-all loop starts the next one 33 ms after.
void restart();
inline constexpr std::chrono::milliseconds kRestartPause{33};

// ---- places among punches in flight
inline constexpr uint32_t kMaxPunchesInFlight = 32;

class PunchCounter {
 public:
  explicit PunchCounter(uint32_t limit = kMaxPunchesInFlight) : limit_(limit) {}
  // Compare-and-swap below the limit.
  bool try_take();
  void give_back();
  uint32_t in_flight() const { return n_.load(); }
  uint32_t limit() const { return limit_; }

 private:
  std::atomic<uint32_t> n_{0};
  uint32_t limit_;
};

// Holds one place; gives it back exactly once (release() or destruction).
class PunchPlace {
 public:
  PunchPlace() = default;
  static std::optional<PunchPlace> take(PunchCounter& c);
  PunchPlace(PunchPlace&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
  PunchPlace& operator=(PunchPlace&& o) noexcept;
  PunchPlace(const PunchPlace&) = delete;
  PunchPlace& operator=(const PunchPlace&) = delete;
  ~PunchPlace() { release(); }
  void release();
  bool held() const { return c_ != nullptr; }

 private:
  explicit PunchPlace(PunchCounter* c) : c_(c) {}
  PunchCounter* c_ = nullptr;
};

PunchCounter& tcp_punches();
PunchCounter& udp_punches();

// ---- repeats of one request
inline constexpr std::chrono::milliseconds kRepeatWindow{100};

// The last peer address and when it was seen; a request for the same address
// within 100 ms is a repeat. Addresses are normalised before the comparison.
class RepeatGuard {
 public:
  // True when this request repeats the previous one; the record is updated either way.
  bool is_repeat(const kmr_common::SocketAddr& peer, SteadyTime now);

 private:
  std::mutex mu_;
  std::optional<std::pair<kmr_common::SocketAddr, SteadyTime>> last_;
};
// Shared by PunchHole and FetchLocalAddr.
RepeatGuard& last_request();
RepeatGuard& last_relay_request();

// ---- relay servers offered to peers

// The protocol's list and relay-request check, shared by the request tasks
// behind one lock.
class OfferedRelayList {
 public:
  void remember(std::string_view relay_server, SteadyTime now);
  bool offered(std::string_view relay_server, SteadyTime now);
  // The uuid check, then: offered within 600 s, or this side's own relay server.
  kmr_common::Status check_relay_request(const kmr::RequestRelay& r, std::string_view own_relay_server,
                                         SteadyTime now);

 private:
  std::mutex mu_;
  protocol::OfferedRelays list_;
};
OfferedRelayList& offered_relays();

}  // namespace marivolte::rendezvous_mediator
