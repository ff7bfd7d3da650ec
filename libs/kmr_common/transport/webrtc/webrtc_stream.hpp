// WebRtcStream: the WebRTC leg of a peer stream, frames carried as chunks over
// one ordered reliable data channel ("bootstrap", opened by the offering side).
//
// Lifecycle: make() builds the peer connection on the "webrtc-io" runtime
// (offering side for an empty endpoint, answering side for a peer's
// "webrtc://" offer) and returns at once with local_endpoint(); the caller
// sends it and the candidate texts (take_candidates()) to the peer, feeds the
// peer's candidates to add_remote_candidate() and, offering, the answer to
// set_remote_sdp(). send()/next() wait for the channel to open by themselves.
// kmr_common::Stream(std::move(stream)) makes it the WebRTC variant of Stream
// (stream.hpp). close_in_background() (also on dropping that Stream) ends the
// session.
//
// Answering sessions are cached by the offer's DTLS fingerprint and ICE ufrag
// (webrtcbin shares one certificate per process), so a repeated offer gets
// the same session and answer.
//
// A caller of make() that stops waiting (cancelled, or its runtime gone) does
// not stop the set-up: it finishes, and its result, taken by nobody, closes
// the session unless another make() has handed the same cached session to a
// caller that took it.
//
// Threading: handles are cheap copies of one shared session; send() and
// next() may run concurrently from any runtime (a send gate keeps frames
// whole, a read lock keeps reassembly whole). Handlers run on the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "kmr_common/transport/webrtc/ice_servers.hpp"

namespace kmr_common::webrtc {

struct WebRtcReadyState {
  enum class Kind { Pending, Open, Closed };
  Kind kind = Kind::Pending;
  std::string reason;  // for Closed: "failed" or "closed"
};

// What a set-up reads from the options; tests pass their own.
struct WebRtcSettings {
  std::vector<IceServer> ice_servers;
  bool congestion_control = false;
  // Time-outs of send() and wait_connected(); tests drive ManualTimers.
  Timers* timers = &steady_timers();
  static WebRtcSettings from_config();
};

// Local candidate texts in gathering order; ends when gathering ends or the
// connection fails or closes.
class CandidateReceiver {
 public:
  struct State;
  explicit CandidateReceiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
  boost::asio::awaitable<std::optional<std::string>> next();

 private:
  std::shared_ptr<State> s_;
};

class WebRtcStream {
 public:
  struct Session;

  // An empty endpoint makes the offering side. timeout_ms bounds each phase
  // of a send (0: none).
  static boost::asio::awaitable<Result<WebRtcStream>> make(std::string remote_endpoint, uint64_t timeout_ms,
                                                           bool relay_only);
  static boost::asio::awaitable<Result<WebRtcStream>> make(std::string remote_endpoint, uint64_t timeout_ms,
                                                           bool relay_only, WebRtcSettings settings);

  const std::string& local_endpoint() const;
  // The bound of each phase of a send (0: none); a stream handed out from
  // the cache has the cached session's.
  uint64_t timeout_ms() const { return timeout_ms_; }
  // The session's fingerprint (that of the own offer, or of the peer's offer).
  const std::string& key() const { return key_; }
  // Once per session: the second call gets nothing.
  std::optional<CandidateReceiver> take_candidates();
  boost::asio::awaitable<Status> set_remote_sdp(std::string endpoint);
  boost::asio::awaitable<Status> add_remote_candidate(std::string json);
  // 0: no limit. "WebRTC wait_connected timeout" at the deadline.
  boost::asio::awaitable<Status> wait_connected(uint64_t timeout_ms);

  boost::asio::awaitable<Status> send(Bytes frame);
  // A frame, an error, or nothing when the channel has ended.
  boost::asio::awaitable<NextFrame> next();

  Result<std::string> fingerprint(bool local) const;
  // Yes, no, or unknown while no candidate pair is selected.
  boost::asio::awaitable<std::optional<bool>> is_relayed() const;
  // The key exchange is done; the data channel is DTLS-encrypted already.
  void set_secured();
  bool secured() const;
  // Incoming frame limit (the pre-login limit at first, like TCP frames).
  void set_max_frame_size(size_t limit);
  uint64_t received_bytes() const;
  // The data channel is open and the session not closed.
  bool data_channel_ready() const;
  // The clock of the session's time-outs (WebRtcSettings::timers).
  Timers& timers() const;
  bool same_session(const WebRtcStream& o) const { return s_ == o.s_; }

  void close_in_background();
  // The same; `on_closed` runs (on a webrtc-io thread) once the pipeline has
  // stopped, also when the session had failed or closed already.
  void close_in_background(std::function<void()> on_closed);
  // Until the session is closed (by close_in_background or the peer); for
  // owners that must know the peer connection is down, such as tests.
  boost::asio::awaitable<void> wait_closed() const;
  WebRtcStream clone_handle() const { return *this; }

 private:
  // A set-up's result: one user of its session until taken or dropped.
  struct Handoff;

  WebRtcStream(std::shared_ptr<Session> s, std::string key, uint64_t timeout_ms, bool relay_only)
      : s_(std::move(s)), key_(std::move(key)), timeout_ms_(timeout_ms), relay_only_(relay_only) {}
  static boost::asio::awaitable<void> create(std::string endpoint, uint64_t timeout_ms, bool relay_only,
                                             WebRtcSettings settings, std::shared_ptr<Result<Handoff>> out);
  static Handoff from_handle(WebRtcStream handle);
  static std::optional<WebRtcStream> take_from_handoff(Handoff& handoff);
  boost::asio::awaitable<Status> wait_until_open() const;
  boost::asio::awaitable<Status> send_fragments(Bytes frame, bool& partly_sent);
  static boost::asio::awaitable<Result<bool>> open_as_result(WebRtcStream self);
  static boost::asio::awaitable<Result<bool>> fragments_as_result(WebRtcStream self, Bytes frame,
                                                                  std::shared_ptr<bool> partly_sent);

  std::shared_ptr<Session> s_;
  std::string key_;
  uint64_t timeout_ms_ = 0;
  bool relay_only_ = false;
};

// The WebRTC branch of connect_tcp: answers the peer's offer in `target`.
// "webrtc://" with nothing after it is refused: it would make an offering
// session that nobody answers and report it as connected.
boost::asio::awaitable<Result<WebRtcStream>> connect_webrtc(std::string target, uint64_t timeout_ms);
boost::asio::awaitable<Result<WebRtcStream>> connect_webrtc(std::string target, uint64_t timeout_ms,
                                                            WebRtcSettings settings);

}  // namespace kmr_common::webrtc
