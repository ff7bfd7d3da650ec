// The rendezvous server's requests for this device: punch hole (TCP path),
// relay request, local address (intranet), and the relay connection they may
// end in; plus the dispatch that starts one task per request.
//
// Each request runs in its own task on the mediator's runtime with a copy of
// the mediator record; a task's error is only logged at debug level. The
// shared state (repeat guards, punch places, offered relays) is in
// mediator.hpp. The UDP/KCP punch and the WebRTC answer plug in through
// RequestEnv hooks; without them a UDP punch request takes the TCP path and
// an offer is answered without an SDP answer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "rendezvous_mediator/acceptor.hpp"
#include "rendezvous_mediator/mediator.hpp"

namespace marivolte::rendezvous_mediator {

inline constexpr uint64_t kServerTimeoutMs = 18000;
inline constexpr uint64_t kPunchAttemptMs = 30;
inline constexpr uint64_t kListenWindowMs = 18000;

struct RequestEnv {
  StreamAcceptor* acceptor = nullptr;
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
  // The server key used with rendezvous and relay servers; empty: read from the settings.
  std::string server_key;
  // The UDP/KCP punch of a request with a UDP port; unset: the TCP path serves it.
  std::function<boost::asio::awaitable<kmr_common::Status>(const RendezvousMediator&, kmr::PunchHole)> udp_punch;
};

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

// Connects from `local` to `peer` with growing pauses until `deadline_ms` from now.
boost::asio::awaitable<kmr_common::Result<kmr_common::FramedStream>> punch_all(kmr_common::SocketAddr peer,
                                                                             kmr_common::SocketAddr local,
                                                                             uint64_t deadline_ms,
                                                                             kmr_common::Timers& timers);

// Starts the task for PunchHole, FetchLocalAddr and RequestRelay; other records
// are ignored (registration answers are the loop's). Returns at once.
void dispatch(const boost::asio::any_io_executor& ex, kmr::RendezvousMessage msg, const RendezvousMediator& m,
              const RequestEnv& env);

// The server key from this process's settings.
std::string local_server_key();

}  // namespace marivolte::rendezvous_mediator
