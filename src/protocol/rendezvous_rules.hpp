// Rules of the rendezvous records: registration values, online states, the
// requester's reading of PunchHoleResponse, the registered device's checks of
// a relay request, the server's ControlPermissions and ID-change texts.
//
// Pure functions and small per-mediator state objects. The rendezvous mediator
// (subsystem 5) and the controlling-side session (subsystem 9) call them from
// their own task; the state objects are not shared between threads. Every
// time is handed in (steady clock), nothing reads a clock here.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/rendezvous.hpp"

namespace marivolte::protocol {

using SteadyTime = std::chrono::steady_clock::time_point;

// ---- Registration ----

// RegisterPeer.serial and TestNatRequest.serial: never below 3.
inline int32_t registration_serial(int32_t stored) { return stored < 3 ? 3 : stored; }

// Applies RegisterPkResponse.keep_alive (seconds) to a period in milliseconds.
// Only a positive value changes it; logs "keep_alive: <ms>ms". Returns whether it changed.
bool apply_keep_alive(int32_t keep_alive, int64_t& period_ms);

// RegisterPeerResponse: true when the server wants the key now
// ("request_pk received from <server>").
bool register_pk_requested(const kmr::RegisterPeerResponse& r, std::string_view server);

// The status text of an ID change; "" for success. No answer at all: nothing.
std::string id_change_status(const std::optional<kmr::RegisterPkResponse>& answer);
inline constexpr std::string_view kIdChangeEmptyUuid = "Failed to change id, uuid is_empty";

// ---- NAT test ----

// Both ports > 0: ASYMMETRIC when equal, SYMMETRIC otherwise; else nothing
// (the stored type stays).
std::optional<kmr::NatType> nat_type_from_ports(int32_t first_port, int32_t second_port);
// A stored NAT type as sent in PunchHoleSent: numbers outside 0..2 become 0.
kmr::NatType nat_type_for_sending(int32_t stored);

// ---- Online query ----

struct OnlineStates {
  std::vector<std::string> online;
  std::vector<std::string> offline;
};
// Peer i is online when bit (7 - i % 8) of byte i / 8 is set.
kmr_common::Result<OnlineStates> read_online_states(std::span<const std::string> peers,
                                                    const kmr_common::Bytes& states);

// ---- Punch hole ----

// The peer's NAT type: 1 or 2 when the union holds nat_type, else UNKNOWN_NAT.
kmr::NatType punch_hole_nat_type(const kmr::PunchHoleResponse& r);
// Nothing on success (socket_addr set); else the error to report. A free-text
// other_failure ("Busy") wins over `failure`.
std::optional<std::string> punch_hole_failure(const kmr::PunchHoleResponse& r);

// ---- Relay ----

inline constexpr size_t kMaxRelayUuidLength = 128;
inline constexpr std::chrono::seconds kRelayOfferLifetime{600};
inline constexpr std::string_view kDefaultRelayPort = "21117";

// 1 to 128 of [A-Za-z0-9_-]; else "invalid relay uuid (length N)".
kmr_common::Status check_relay_uuid(std::string_view uuid);
// The server as compared: ":21117" added when it names no port.
std::string relay_server_with_port(std::string_view server);

// The newest offers are kept; a device answers few requests in 600 s.
inline constexpr size_t kOfferedRelayCapacity = 32;

// Relay servers this device offered in its answers, each valid for 600 s.
class OfferedRelays {
 public:
  void note_offered(std::string_view server, SteadyTime now);
  bool offered_within_lifetime(std::string_view server, SteadyTime now);

 private:
  struct Entry {
    std::string server;
    SteadyTime at;
  };
  void expire(SteadyTime now);
  std::deque<Entry> entries_;
};

// A RequestRelay from the server, checked in order: uuid, then relay server.
kmr_common::Status check_relay_request(const kmr::RequestRelay& r, std::string_view own_relay_server,
                                       OfferedRelays& offered, SteadyTime now);

// ---- ControlPermissions ----

enum class ControlPermission : int {
  kKeyboard = 0,
  kRemotePrinter = 1,
  kClipboard = 2,
  kFileTransfer = 3,
  kAudio = 4,
  kCamera = 5,
  kTerminal = 6,
  kTunnel = 7,
  kRemoteRestart = 8,
  kRecordSession = 9,
  kBlockInput = 10,
  kRemoteConfigModification = 11,
  kPrivacyMode = 12,
};
inline constexpr int kControlPermissionCount = 13;
// The option of the controlled side that permission k overrides.
std::string_view control_permission_option(ControlPermission p);
// The 2-bit value of permission k (0 <= k < 32).
uint32_t control_permission_value(uint64_t permissions, int k);
// 1 forbids, 2 allows, 0 and 3 leave it to the local setting.
std::optional<bool> control_permission_override(uint64_t permissions, ControlPermission p);

// How a brokering message reached the device.
enum class RendezvousLink {
  kUnauthenticated,  // a UDP datagram, or a TCP link without the server key exchange
  kKeyVerified,      // a link secured by the key exchange with the configured server key
};
// ControlPermissions are honoured only from the key-verified link to the
// server; otherwise they are dropped with a warning and the local settings decide.
std::optional<uint64_t> trusted_control_permissions(const kmr_proto::Field<kmr::ControlPermissions>& field,
                                                    RendezvousLink link);

// ---- Malformed datagrams ----

// "Non-protobuf message bytes received: " with the first 64 bytes in hex, at
// most once per 10 s (the line says how many it stands for).
class BadDatagramLog {
 public:
  static constexpr size_t kShownBytes = 64;
  static constexpr std::chrono::seconds kInterval{10};
  // Returns the line it logged, if any.
  std::optional<std::string> log(std::span<const uint8_t> bytes, SteadyTime now);

 private:
  kmr_common::config::LogThrottle gate_{kInterval};
};

// ---- LAN discovery, health check, HTTP proxy ----
// PeerDiscovery.hostname of an answer: lower case; "unknown" for none or "localhost".
std::string discovery_hostname(std::string_view hostname);
// A received answer is taken only as "pong" with a valid peer id. Silent: a
// run counts the others and logs them once.
bool accept_discovery_answer(const kmr::PeerDiscovery& d);
// Nothing for 1.5 periods: "HC connection is timeout".
bool health_check_timed_out(int64_t silent_ms, int64_t period_ms);
inline constexpr int64_t kDefaultHealthCheckPeriodMs = 60000;
// The API server's answer through the TCP proxy, or "TCP proxy error: <error>".
kmr_common::Result<kmr::HttpProxyResponse> http_proxy_result(const kmr::RendezvousMessage& m);

}  // namespace marivolte::protocol
