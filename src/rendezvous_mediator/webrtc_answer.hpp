// The bookkeeping around WebRTC answers: how many answers may be pending
// (16, process-wide), which sessions wait for the peer's ICE candidates, and
// how a candidate from the rendezvous server reaches its session.
//
// admit_offer() decides whether an offer gets an answer and takes one of the
// 16 places; the place goes back only once the answer's connection is up or
// the abandoned peer connection has been closed, so a peer cannot pile up
// half-open connections. A pending session is registered with a bounded
// queue (64) of remote candidates; deliver() offers a candidate to it without
// waiting and drops repeats among the last 256 it delivered.
//
// Any thread: the registry's mutex is held only for a lookup and a
// non-blocking offer, never across a wait; log lines are written after it is
// released.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/rendezvous.hpp"
#include "rendezvous_mediator/mediator.hpp"

namespace marivolte::rendezvous_mediator {

inline constexpr uint32_t kMaxWebRtcAnswerers = 16;
inline constexpr size_t kRemoteCandidateQueue = 64;
inline constexpr size_t kCandidateRing = 256;

PunchCounter& webrtc_answerers();

// Nothing when the offer gets no answer: empty, a proxy configured, or a
// relay-only offer (force_relay without ICE policy "all") and no TURN server;
// or 16 answers pending (a throttled warn line).
std::optional<PunchPlace> admit_offer(std::string_view offer, bool force_relay, bool has_proxy, bool has_turn_server,
                                      bool offer_allows_all_ice);
// The same with the decline line's gate and clock given.
std::optional<PunchPlace> admit_offer(std::string_view offer, bool force_relay, bool has_proxy, bool has_turn_server,
                                      bool offer_allows_all_ice, kmr_common::config::LogThrottle& declined,
                                      std::chrono::steady_clock::time_point now);

// The remote-candidate queue of one session; closed when the session is
// removed or replaced, after which its reader drains nothing new.
using CandidateQueue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

struct PendingWebRtcSession {
  uint64_t id = 0;  // tells a newer session with the same key apart
  std::shared_ptr<CandidateQueue> queue;
  std::deque<uint64_t> recent;  // hashes of the last delivered candidates
};

// True when queued or a repeat of a recent one; false when the queue is full or closed.
bool push_ice_candidate(PendingWebRtcSession& s, const std::string& candidate);

class PendingWebRtcSessions {
 public:
  struct Registration {
    uint64_t id = 0;
    std::shared_ptr<CandidateQueue> candidates;
  };
  // Replaces (and so closes) an older session with the same key.
  Registration add(const std::string& session_key, const boost::asio::any_io_executor& ex);
  // Only while the key still holds this session.
  bool remove_if_current(const std::string& session_key, uint64_t id);
  bool pending(const std::string& session_key) const;

  enum class Delivery { kQueued, kUnknownKey, kDropped };
  // The dispatch's handling of an IceCandidate (throttled debug lines).
  Delivery deliver(const kmr::IceCandidate& c);

 private:
  mutable std::mutex mu_;
  uint64_t next_id_ = 1;
  std::map<std::string, PendingWebRtcSession, std::less<>> sessions_;
};
PendingWebRtcSessions& pending_webrtc_sessions();

// RequestEnv::ice_candidate: offers the candidate to its pending session.
void deliver_ice_candidate(const kmr::IceCandidate& c);

}  // namespace marivolte::rendezvous_mediator
