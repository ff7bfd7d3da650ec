#include "rendezvous_mediator/webrtc_answer.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::rendezvous_mediator {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::rendezvous_mediator"};
kmr_common::config::LogThrottle declined_gate{std::chrono::seconds(60)};
kmr_common::config::LogThrottle unknown_key_gate{std::chrono::seconds(60)};
kmr_common::config::LogThrottle dropped_gate{std::chrono::seconds(60)};

// Keyed per process, so a peer cannot aim repeats at colliding hashes.
uint64_t candidate_hash(const std::string& text) {
  static const std::array<uint8_t, crypto_shorthash_KEYBYTES> key = [] {
    std::array<uint8_t, crypto_shorthash_KEYBYTES> k{};
    if (sodium_init() < 0) return k;
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  std::array<uint8_t, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), reinterpret_cast<const uint8_t*>(text.data()), text.size(), key.data());
  uint64_t h = 0;
  for (size_t i = 0; i < out.size(); ++i) h |= uint64_t{out[i]} << (8 * i);
  return h;
}

}  // namespace

PunchCounter& webrtc_answerers() {
  static PunchCounter c(kMaxWebRtcAnswerers);
  return c;
}

std::optional<PunchPlace> admit_offer(std::string_view offer, bool force_relay, bool has_proxy, bool has_turn_server,
                                      bool offer_allows_all_ice, kmr_common::config::LogThrottle& declined,
                                      std::chrono::steady_clock::time_point now) {
  const bool relay_only = force_relay && !offer_allows_all_ice;
  if (offer.empty() || has_proxy || (relay_only && !has_turn_server)) return std::nullopt;
  auto place = PunchPlace::take(webrtc_answerers());
  if (!place) {
    if (auto n = declined.check(now)) {
      KMR_LOG_WARN(logger, "{}",
                   kmr_common::config::with_occurrence_count(
                       "declined a WebRTC offer: " + std::to_string(kMaxWebRtcAnswerers) + " answerers already in flight",
                       *n));
    }
  }
  return place;
}

std::optional<PunchPlace> admit_offer(std::string_view offer, bool force_relay, bool has_proxy, bool has_turn_server,
                                      bool offer_allows_all_ice) {
  return admit_offer(offer, force_relay, has_proxy, has_turn_server, offer_allows_all_ice, declined_gate,
                     kmr_common::config::process_clock().steady_now());
}

bool push_ice_candidate(PendingWebRtcSession& s, const std::string& candidate) {
  if (!s.queue) return false;
  const uint64_t h = candidate_hash(candidate);
  if (std::find(s.recent.begin(), s.recent.end(), h) != s.recent.end()) return s.queue->is_open();
  if (!s.queue->try_send(boost::system::error_code{}, candidate)) return false;
  if (s.recent.size() >= kCandidateRing) s.recent.pop_front();
  s.recent.push_back(h);
  return true;
}

PendingWebRtcSessions::Registration PendingWebRtcSessions::add(const std::string& session_key,
                                                               const boost::asio::any_io_executor& ex) {
  auto queue = std::make_shared<CandidateQueue>(ex, kRemoteCandidateQueue);
  std::lock_guard g(mu_);
  auto& slot = sessions_[session_key];
  if (slot.queue) slot.queue->close();  // the replaced session's reader ends
  slot = PendingWebRtcSession{next_id_++, queue, {}};
  return Registration{slot.id, std::move(queue)};
}

bool PendingWebRtcSessions::remove_if_current(const std::string& session_key, uint64_t id) {
  std::lock_guard g(mu_);
  auto it = sessions_.find(session_key);
  if (it == sessions_.end() || it->second.id != id) return false;
  it->second.queue->close();
  sessions_.erase(it);
  return true;
}

bool PendingWebRtcSessions::pending(const std::string& session_key) const {
  std::lock_guard g(mu_);
  return sessions_.contains(session_key);
}

PendingWebRtcSessions::Delivery PendingWebRtcSessions::deliver(const kmr::IceCandidate& c) {
  Delivery d = Delivery::kQueued;
  {
    std::lock_guard g(mu_);
    auto it = sessions_.find(c.session_key);
    if (it == sessions_.end()) {
      d = Delivery::kUnknownKey;
    } else if (!push_ice_candidate(it->second, c.candidate)) {
      d = Delivery::kDropped;
    }
  }
  if (d == Delivery::kUnknownKey) {
    if (auto n = unknown_key_gate.check()) {
      KMR_LOG_DEBUG(logger, "dropped {} ICE candidate(s) for unknown WebRTC session key, last: {}", *n,
                    c.session_key);
    }
  } else if (d == Delivery::kDropped) {
    if (auto n = dropped_gate.check()) KMR_LOG_DEBUG(logger, "dropped {} ICE candidate(s): queue full or closed", *n);
  }
  return d;
}

PendingWebRtcSessions& pending_webrtc_sessions() {
  static PendingWebRtcSessions s;
  return s;
}

void deliver_ice_candidate(const kmr::IceCandidate& c) { (void)pending_webrtc_sessions().deliver(c); }

}  // namespace marivolte::rendezvous_mediator
