// The WebRTC answerer: answers the offer of a punch-hole request and brings
// the answering peer connection up as a peer stream.
//
// start_webrtc_answer() decides whether the offer gets an answer and takes
// one of the 16 places (webrtc_answer.hpp), makes the answering WebRtcStream
// (18000 ms limit), registers the session under its key among the pending
// sessions, and starts three tasks before it returns the answer text:
//   - the remote-candidate task feeds the peer's candidates (delivered by the
//     mediator's dispatch to pending_webrtc_sessions()) to the peer
//     connection, until the session's queue is closed;
//   - the local-candidate forwarder sends each local candidate to the
//     rendezvous server as an IceCandidate over one keyed TCP connection,
//     reconnecting once when a send fails, until the candidate feed ends;
//   - the answer waiter waits for the connection (18000 ms), removes the
//     pending session, and on success gives the place back and hands the
//     stream to the StreamAcceptor (held for the connection's life), then
//     closes it; on failure it closes the peer connection and gives the
//     place back only once that close is done, so abandoned connections
//     count against the limit until they are really gone.
// A repeated offer of a session already being answered (the transport's
// answer cache hands back the same session) gets the same answer and no
// second admission.
//
// Threading: called on a request task of the mediator's runtime; the tasks
// run on that task's executor and own copies of what they use. The peer
// connection's own work runs on the "webrtc-io" runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "kmr_common/transport/webrtc/webrtc_stream.hpp"
#include "rendezvous_mediator/mediator.hpp"
#include "rendezvous_mediator/requests.hpp"

namespace marivolte::rendezvous_mediator {

// The answering stream's limit, the connection wait, and the rendezvous
// server's connect and key-exchange bound.
inline constexpr uint64_t kWebRtcAnswerTimeoutMs = 18000;
inline constexpr int kIceSendAttempts = 2;

struct WebRtcAnswer {
  std::string answer;                        // the local endpoint text for the reply
  kmr_common::webrtc::WebRtcStream stream;  // a handle of the answering session
};

// RequestEnv::webrtc_answer: the answer text for PunchHoleSent (or
// RelayResponse), or nothing when the offer gets none. Uses env's acceptor,
// timers (rendezvous-server connects) and server key.
boost::asio::awaitable<std::optional<std::string>> answer_webrtc_offer(const RendezvousMediator& m,
                                                                       WebRtcOfferRequest req,
                                                                       const RequestEnv& env);

// The same with the peer connection's settings given (ICE servers, and the
// timers of the connection wait), returning a handle of the session too.
boost::asio::awaitable<std::optional<WebRtcAnswer>> start_webrtc_answer(
    const RendezvousMediator& m, WebRtcOfferRequest req, const RequestEnv& env,
    kmr_common::webrtc::WebRtcSettings settings);

// The local-candidate forwarder in its parts, so that a test can feed the
// candidates and fail the connections. next() gives the next candidate JSON,
// nothing once the feed has ended; connect() gives a keyed connection to the
// rendezvous server, or nothing (logged).
using NextLocalCandidate = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
using IceConnect = std::function<boost::asio::awaitable<std::optional<kmr_common::Stream>>()>;

// Connects to the mediator's rendezvous host (18000 ms) and, unless
// WebSocket mode is on, keys the connection with server_key.
boost::asio::awaitable<std::optional<kmr_common::Stream>> connect_for_ice_candidates(RendezvousMediator m,
                                                                                     std::string server_key,
                                                                                     kmr_common::Timers* timers);

// Sends each candidate as an IceCandidate over one connection kept between
// candidates. A failed send drops the connection and is tried once more on a
// new one; a candidate whose connection cannot be had, or whose second send
// fails too, is dropped, and the next candidate connects again.
boost::asio::awaitable<void> forward_local_candidates(NextLocalCandidate next, IceConnect connect,
                                                      std::string session_key, kmr_common::Bytes socket_addr);

}  // namespace marivolte::rendezvous_mediator
