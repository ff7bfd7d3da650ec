// The rendezvous server's requests for this device: punch hole, relay
// request, local address (intranet), and the relay connection they may end
// in; plus the dispatch that starts one task per request and hands ICE
// candidates on.
//
// Each request runs in its own task on the mediator's runtime with a copy of
// the mediator record; a task's error is only logged at debug level. The
// shared state (repeat guards, punch places, offered relays) is in
// mediator.hpp. Every connection to a rendezvous or relay server goes
// through connect_tcp, so WebSocket mode and a proxy apply to all of them.
// The UDP/KCP punch, the IPv6 punch, the WebRTC answer and ICE candidate
// delivery live in targets above this one and plug in through RequestEnv
// hooks (service.hpp fills them for the server); without the UDP hook a UDP
// punch request takes the TCP path, without the answerer an offer gets an
// empty answer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "rendezvous_mediator/acceptor.hpp"
#include "rendezvous_mediator/mediator.hpp"

namespace marivolte::rendezvous_mediator {

inline constexpr uint64_t kServerTimeoutMs = 18000;
inline constexpr uint64_t kListenWindowMs = 18000;

// How a request ended (tests and logs).
enum class RequestOutcome {
  kRepeat,            // same peer within 100 ms: no answer
  kIgnored,           // relay request refused by the guard
  kRelayed,           // handed to the relay
  kDeclined,          // answer sent, no place among the punches in flight
  kServed,            // a stream went to the acceptor
  kNothingConnected,  // answer sent, nobody came within the window
  kReplied,           // answer sent, nothing more to do here
};

// A PunchHole that asks for the UDP way, as the handler hands it to the UDP punch.
struct UdpPunchRequest {
  kmr::RendezvousMessage sent;  // holding the PunchHoleSent
  kmr_common::SocketAddr peer;  // decoded from the request's socket_addr
  int32_t udp_port = 0;         // the peer's UDP port, > 0
  PeerGrants grants;
  std::optional<PunchPlace> place;  // among the UDP punches in flight
};

// A PunchHole's WebRTC offer, as the handler hands it to the answerer.
struct WebRtcOfferRequest {
  std::string offer;              // webrtc_sdp_offer, never empty
  bool force_relay = false;       // the request's force_relay
  kmr_common::Bytes socket_addr;  // the peer's mangled address as received
  kmr_common::SocketAddr peer;    // decoded
  PeerGrants grants;
};

struct RequestEnv;

// This side's answer text, or nothing when the offer gets none. The hook
// runs in the request's task; what it starts must copy what it keeps of the
// mediator and the env (the acceptor, timers and clock pointers outlive it).
using WebRtcAnswerHook = std::function<boost::asio::awaitable<std::optional<std::string>>(
    const RendezvousMediator&, WebRtcOfferRequest, const RequestEnv&)>;
using UdpPunchHook = std::function<boost::asio::awaitable<kmr_common::Result<RequestOutcome>>(
    const RendezvousMediator&, UdpPunchRequest)>;
// This side's mangled IPv6 address, or nothing; the hook owns the place from then on.
using Ipv6PunchHook = std::function<boost::asio::awaitable<std::optional<kmr_common::Bytes>>(
    kmr_common::SocketAddr peer_v6, PeerGrants, std::optional<PunchPlace>)>;

struct RequestEnv {
  StreamAcceptor* acceptor = nullptr;
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
  // The server key used with rendezvous and relay servers; empty: read from the settings.
  std::string server_key;
  // The process-wide guards unless a test brings its own.
  RepeatGuard* repeats = &last_request();
  RepeatGuard* relay_repeats = &last_relay_request();
  // The UDP/KCP punch of a request with a UDP port; unset: the TCP path serves it.
  UdpPunchHook udp_punch;
  // The IPv6 punch of a request with the peer's IPv6 address; unset: none.
  Ipv6PunchHook ipv6_punch;
  // The WebRTC answerer; unset: every offer is declined (empty answer).
  WebRtcAnswerHook webrtc_answer;
  // An IceCandidate from the server for a pending WebRTC session; unset: dropped.
  std::function<void(const kmr::IceCandidate&)> ice_candidate;
};

boost::asio::awaitable<kmr_common::Result<RequestOutcome>> handle_punch_hole(const RendezvousMediator& m,
                                                                            kmr::PunchHole ph,
                                                                            const RequestEnv& env);
boost::asio::awaitable<kmr_common::Result<RequestOutcome>> handle_request_relay(const RendezvousMediator& m,
                                                                               kmr::RequestRelay rr,
                                                                               const RequestEnv& env);
boost::asio::awaitable<kmr_common::Result<RequestOutcome>> handle_intranet(const RendezvousMediator& m,
                                                                          kmr::FetchLocalAddr fla,
                                                                          const RequestEnv& env);

struct RelayRequest {
  kmr_common::Bytes socket_addr;
  std::string relay_server;
  std::string uuid;
  bool initiate = false;
  kmr_common::Bytes socket_addr_v6;
  std::string webrtc_answer;
  PeerGrants grants;
};
// Tells the rendezvous server (RelayResponse), then meets the peer on the relay
// (RequestRelay) and hands the stream on; only the first half's errors return.
// The stream is always handed on as secure: the peer's handshake is required
// whatever the request said.
boost::asio::awaitable<kmr_common::Status> create_relay(const RendezvousMediator& m, RelayRequest req,
                                                        const RequestEnv& env);

// The rendezvous server did not take part in the key exchange (or the link
// stayed in clear) on a path that needs it.
inline constexpr std::string_view kServerSkippedKeyExchange = "the rendezvous server did not complete the key exchange";

// The key exchange where the path needs it: a server that skips it (or a
// link left in clear) is kServerSkippedKeyExchange, never a silent downgrade.
boost::asio::awaitable<kmr_common::Status> secure_required(kmr_common::Stream& s, const std::string& key);

// Connects from `local` to `peer` with growing pauses until `deadline_ms` from now.
boost::asio::awaitable<kmr_common::Result<kmr_common::FramedStream>> punch_all(kmr_common::SocketAddr peer,
                                                                             kmr_common::SocketAddr local,
                                                                             uint64_t deadline_ms,
                                                                             kmr_common::Timers& timers);

// Starts the task for PunchHole, FetchLocalAddr and RequestRelay and hands an
// IceCandidate to env.ice_candidate; other records are ignored (registration
// answers are the loop's). Returns at once.
void dispatch(const boost::asio::any_io_executor& ex, kmr::RendezvousMessage msg, const RendezvousMediator& m,
              const RequestEnv& env);

// The server key from this process's settings.
std::string local_server_key();

}  // namespace marivolte::rendezvous_mediator
