// The state a WebRtcStream handle shares with its clones and the callbacks
// of its peer connection, and the few session steps that both the set-up
// (webrtc_stream.cpp) and the frame path (webrtc_frames.cpp) take. Internal
// to the WebRTC transport.
#pragma once

// First: it brings the GCC 12 coroutine warning setting with it.
#include "kmr_common/transport/webrtc/webrtc_stream.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "kmr_common/transport/webrtc/async_state.hpp"
#include "kmr_common/transport/webrtc/fragments.hpp"
#include "kmr_common/transport/webrtc/gst_peer.hpp"

namespace kmr_common::webrtc {

// Above this much queued in the SCTP send buffer a send waits for it to drain,
// so send time-outs fire and memory stays bounded (about 16 fragments).
inline constexpr uint64_t kSendBufferHigh = 1 << 20;

struct CandidateReceiver::State {
  AsyncState<std::pair<std::deque<std::string>, bool>> q{{{}, false}};  // texts, ended
  std::atomic<size_t> gathered{0};
  void push(std::string t) {
    gathered.fetch_add(1, std::memory_order_relaxed);
    q.update([&](auto& v) {
      if (!v.second) v.first.push_back(std::move(t));
    });
  }
  void end() {
    q.update([](auto& v) { v.second = true; });
  }
};

struct Incoming {
  std::deque<Bytes> messages;
  size_t bytes = 0;
  bool ended = false;
  bool overflow = false;
};

struct WebRtcStream::Session {
  std::shared_ptr<PeerConnection> pc;
  boost::asio::strand<boost::asio::any_io_executor> strand;
  Timers* timers = nullptr;
  std::string local_endpoint;
  std::string cache_key;
  bool relay_only = false;
  uint64_t timeout_ms = 0;  // a stream handed out from the cache keeps this one

  std::mutex dc_mu;
  std::shared_ptr<DataChannel> dc;
  std::atomic<bool> remote_channel_taken{false};

  AsyncState<WebRtcReadyState> ready{WebRtcReadyState{}};
  AsyncState<Incoming> incoming{Incoming{}};
  AsyncState<int> send_gate{1};
  AsyncState<uint64_t> drained{0};  // bumped on every buffered-amount-low
  AsyncState<bool> read_locked{false};
  Reassembler reassembler{kPreLoginPacketLimit};

  std::mutex cand_mu;
  std::shared_ptr<CandidateReceiver::State> candidates = std::make_shared<CandidateReceiver::State>();
  bool candidates_taken = false;

  std::atomic<bool> secured{false};
  std::atomic<bool> disconnected{false};
  struct UseRecord {
    std::atomic<uint32_t> uses{0};  // handoffs still holding the session
    std::atomic<bool> adopted{false};  // some handoff was taken
    std::atomic<bool> closing{false};  // closed as abandoned: never handed out again
  } use_record;
  std::atomic<uint64_t> received_bytes{0};

  explicit Session(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}

  std::shared_ptr<DataChannel> channel() {
    std::lock_guard lk(dc_mu);
    return dc;
  }
};

// Closes on the runtime; `held` (a send permit) is released after the close.
void close_peer_connection_in_background(std::shared_ptr<WebRtcStream::Session> s,
                                         std::function<void()> held = nullptr);
std::function<void()> permit_returner(const std::shared_ptr<WebRtcStream::Session>& s);
boost::asio::awaitable<Result<bool>> take_permit(WebRtcStream::Session& s);

// Maps the shared time-out text to the phase's own.
template <class T>
inline Result<T> rename_timeout(Result<T> r, const char* text) {
  if (!r.ok() && r.error() == kDeadlineElapsed) return make_error(text);
  return r;
}

}  // namespace kmr_common::webrtc
