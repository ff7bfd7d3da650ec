// The records and neighbours of the controlling side's connect chain:
// Client::start turns a peer id (or an address) into a connected, keyed peer
// stream through the rendezvous server (punch attempts, the direct legs, the
// relay), see the Client declarations in client/secure_connection.hpp.
//
// ReachEnv carries the clock, the timers and the questions the chain asks
// other parts of the program (the background server over IPC, the UDP NAT
// test); an empty member means the program's own default. Everything of one
// chain runs as tasks on the caller's runtime.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/kcp_leg.hpp"
#include "client/leg_race.hpp"
#include "client/secure_connection.hpp"
#include "client/session_interface.hpp"
#include "common/server_addr.hpp"
#include "kmr_common/base/bytes.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "protocol/key_exchange.hpp"

namespace marivolte::client {

inline constexpr uint64_t kConnectTimeoutMs = 18000;
inline constexpr uint16_t kDirectServerPort = 21118;
inline constexpr uint64_t kIpcQueryTimeoutMs = 1000;
inline constexpr uint64_t kNatTypeQueryMs = 100;
inline constexpr int kPunchAttempts = 3;
inline constexpr uint64_t kPunchWindowMs = 3000;  // times the attempt number
inline constexpr int kRelayAttempts = 3;
inline constexpr std::string_view kPleaseTryLater = ": Please try later";
inline constexpr std::string_view kIncomingOnlyMode = "Incoming only mode";
inline constexpr std::string_view kViaRendezvousFailed = "Failed to connect via rendezvous server";
inline constexpr std::string_view kNoDirectTransport = "No direct transport available";
inline constexpr std::string_view kNoDirectNoRelay = "Failed to make direct connection to remote desktop";
inline constexpr std::string_view kRelayTimeout = "Timeout";
inline constexpr std::string_view kSecureTcpFailed = "Failed to secure tcp: ";

struct ConnectOutcome {
  // Declared before the stream so that the stream goes first.
  std::optional<KcpHandle> kcp;
  kmr_common::Stream stream;
  std::string label;
  bool direct = false;
  std::optional<protocol::PublicKey32> peer_key;
  int32_t feedback = 0;
  std::string rendezvous_server;
  bool record_direct_result = false;
  // An address session's sealed-for key (SecureOutcome::sealed_key); never
  // a vouched key, so nothing trusts it beyond showing it.
  std::optional<protocol::PublicKey32> sealed_key = std::nullopt;
};

// The public UDP port the UDP NAT test learnt; 0 while none.
class UdpPortSlot {
 public:
  uint16_t get() const {
    std::lock_guard g(mu_);
    return port_;
  }
  void set(uint16_t p) {
    std::lock_guard g(mu_);
    port_ = p;
  }

 private:
  mutable std::mutex mu_;
  uint16_t port_ = 0;
};

// The offering side of one WebRTC attempt, over the WebRTC transport's
// stream; the attempt, its leg and the ICE bridge share it. Called on the
// session's runtime.
class WebRtcOffer {
 public:
  virtual ~WebRtcOffer() = default;
  virtual std::string local_sdp() const = 0;
  virtual std::string session_key() const = 0;
  virtual boost::asio::awaitable<kmr_common::Status> set_remote_sdp(std::string sdp) = 0;
  virtual boost::asio::awaitable<kmr_common::Status> add_remote_candidate(std::string candidate) = 0;
  // The ICE bridge takes the rendezvous connection over and trickles the
  // candidates both ways until the attempt drops the offer.
  virtual void start_ice_bridge(kmr_common::Stream rendezvous, std::string peer_id) = 0;
  // Connected within timeout_ms: label "WebRTC", `direct` as the transport says.
  virtual Leg<LegResult> leg(uint64_t timeout_ms) = 0;
};
// Creates an offer (relay_only: TURN candidates only) within timeout_ms.
using WebRtcOfferFactory = std::function<boost::asio::awaitable<kmr_common::Result<std::shared_ptr<WebRtcOffer>>>(
    bool relay_only, uint64_t timeout_ms)>;

inline constexpr size_t kMaxPendingIceCandidates = 64;

// Starts the UDP NAT test on `socket` toward the server; the function it
// returns stops the test.
using UdpNatTest = std::function<std::function<void()>(std::shared_ptr<boost::asio::ip::udp::socket> socket,
                                                       kmr_common::SocketAddr server,
                                                       std::shared_ptr<UdpPortSlot> slot)>;

// The program's UDP NAT test, its answer stored in the slot.
UdpNatTest udp_nat_test_of_the_program();

// Starts the rendezvous health-check connection on `ex` and returns its
// handle, or nothing when it is not wanted.
using HealthCheckFn = std::function<std::shared_ptr<void>(const boost::asio::any_io_executor& ex,
                                                          const std::string& rendezvous_server, int32_t feedback,
                                                          const std::string& token)>;

struct ReachEnv {
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
  // This machine's NAT type from the background server (0 when unknown).
  std::function<boost::asio::awaitable<int32_t>(uint64_t timeout_ms)> nat_type;
  // The rendezvous server to use, from the background server or the settings.
  std::function<boost::asio::awaitable<common::RendezvousChoice>()> rendezvous_server;
  // The background server confirms a switch-sides uuid for the peer.
  std::function<boost::asio::awaitable<bool>(std::string peer_id, std::string uuid)> check_switch_sides_uuid;
  // Asks the background server to test the rendezvous servers again (empty:
  // a one-shot IPC request on the session's runtime, and the test in this
  // process when no server takes it).
  std::function<void()> retest_rendezvous;
  // Empty: the UDP kind is not offered; udp_nat_test_of_the_program() is the real one.
  UdpNatTest udp_nat_test;
  // Empty: no WebRTC offer.
  WebRtcOfferFactory webrtc_offer;
  // An IPv6 punch socket and its encoded address; empty member: the program's
  // own (known public IPv6 address), nothing: no IPv6 kind.
  std::function<std::optional<std::pair<std::shared_ptr<boost::asio::ip::udp::socket>, kmr_common::Bytes>>()>
      ipv6_socket;
  KcpLegEnv kcp;
  SecureEnv secure;
};

// One punch-hole attempt's inputs; each attempt owns a copy.
struct PunchAttempt {
  std::string peer_id;
  std::string rendezvous_server;
  std::vector<std::string> other_servers;
  bool server_configured = true;
  std::string key;
  std::string token;
  kmr::ConnType conn_type = kmr::ConnType::DEFAULT_CONN;
  std::shared_ptr<SessionInterface> session;
  std::shared_ptr<boost::asio::ip::udp::socket> ipv6;
  kmr_common::Bytes ipv6_addr;
  std::shared_ptr<boost::asio::ip::udp::socket> udp;
  std::shared_ptr<UdpPortSlot> udp_port;
  std::function<void()> stop_nat_test;
  std::shared_ptr<WebRtcOffer> webrtc;
};

// What the direct step knows after a PunchHoleResponse with an address.
struct DirectInputs {
  kmr_common::SocketAddr peer_addr;
  kmr_common::SocketAddr local_addr;  // of the rendezvous connection
  bool is_local = false;
  int32_t peer_nat_type = 0;
  std::string relay_server;
  kmr_common::Bytes signed_pk;
  uint64_t punch_ms = 0;
  std::string kinds;
  bool tcp_offered = false;
  std::shared_ptr<boost::asio::ip::udp::socket> udp;
  std::shared_ptr<boost::asio::ip::udp::socket> ipv6;
  std::shared_ptr<WebRtcOffer> webrtc;
  std::string peer_id;
  std::string rendezvous_server;
  std::string key;
  std::string token;
  kmr::ConnType conn_type = kmr::ConnType::DEFAULT_CONN;
  std::shared_ptr<SessionInterface> session;
};

struct RelayRequest {
  std::string relay_server;
  std::string peer_id;
  std::string rendezvous_server;
  std::string key;
  std::string token;
  std::string switch_digest;
  bool secure = true;
  kmr::ConnType conn_type = kmr::ConnType::DEFAULT_CONN;
};

// ---- rules

// "enable-tcp-punch" on; else false when "enable-udp-punch", "enable-ipv6-punch"
// or "enable-webrtc" is on; else true (TCP punching is the last resort).
bool is_tcp_punch_enabled();

// A peer text that names an address: the target to connect to (the direct
// server port added to an IP without one); nothing for a peer id.
std::optional<std::string> direct_address_target(std::string_view peer);

// The rendezvous host as used: "public" stands for the built-in server; the
// rendezvous port is added when missing.
std::string rendezvous_host(std::string_view host);

// The time-out of the direct legs after a punch. own_nat_type is asked only
// when needed (peer NAT 1 with a relay server to fall back to).
struct DirectTimeoutInputs {
  bool is_local = false;
  int32_t peer_nat_type = 0;
  bool has_relay_server = false;
  int32_t direct_failures = 0;
  uint64_t punch_ms = 0;
};
bool direct_timeout_needs_own_nat(const DirectTimeoutInputs& in);
uint64_t direct_timeout_ms(const DirectTimeoutInputs& in, int32_t own_nat_type);

// How long a punch attempt waits for the UDP NAT test's port.
uint64_t udp_port_wait_budget_ms(uint64_t tcp_connect_ms);

// The error text the session shows: "Failed..." gets ": Please try later".
std::string start_error_text(std::string error);

// The new direct_failures value after an outcome, or nothing to write.
std::optional<int32_t> direct_failures_update(bool direct, int32_t current);

// The key the rendezvous and relay servers are told (and secure with): the
// given one, else the built-in key.
std::string rendezvous_key_or_builtin(const std::string& key);

}  // namespace marivolte::client
