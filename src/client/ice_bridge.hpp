// The WebRTC side of a connection attempt once the rendezvous server has
// answered: the ICE bridge trickles this side's candidates to the peer over
// the rendezvous connection and feeds the peer's into the offering stream;
// webrtc_leg() waits for the data channel and hands it out as a leg.
//
// run_ice_bridge(): each local candidate goes out as an IceCandidate (the
// offer's session key, the peer id) and once more when it is 400 ms old, each
// send bounded by 3 s; the rendezvous connection is read in 100 ms slices and
// only candidates of this session's key reach the stream. It ends when its
// stop fires or the rendezvous connection ends, and owns that connection.
// Failures are only logged (throttled where they can repeat).
//
// spawn_ice_bridge() starts it on the calling session's runtime and returns
// the stop; the attempt fires it when it no longer needs the bridge. The
// local candidates are read by a task of the bridge's own, so that no wait
// on the rendezvous connection can lose one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/stop_signal.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/timers.hpp"
#include "kmr_common/transport/webrtc/webrtc_stream.hpp"

namespace marivolte::client {

inline constexpr uint64_t kIceSendTimeoutMs = 3000;
inline constexpr uint64_t kIceResendAgeMs = 400;
inline constexpr uint64_t kIceReadSliceMs = 100;
// Local candidates waiting for the bridge's next pass; a gatherer that
// outruns the rendezvous link by this much waits for it.
inline constexpr size_t kIceLocalQueue = 64;

struct IceBridgeEnv {
  kmr_common::Timers* timers = &kmr_common::steady_timers();
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
  // The gate of the add-failure line; unset: the process-wide one.
  kmr_common::config::LogThrottle* add_failures = nullptr;
};

// The next local candidate text; nothing once gathering has ended.
using NextLocalIceCandidate = std::function<boost::asio::awaitable<std::optional<std::string>>()>;
using AddRemoteIceCandidate = std::function<boost::asio::awaitable<kmr_common::Status>(std::string)>;

boost::asio::awaitable<void> run_ice_bridge(kmr_common::Stream rendezvous, NextLocalIceCandidate local,
                                            AddRemoteIceCandidate add_remote, std::string peer_id,
                                            std::string session_key, std::shared_ptr<StopSignal> stop,
                                            IceBridgeEnv env = IceBridgeEnv());

// The bridge of an offering stream: its candidates (taken here; nothing
// when they were taken already) and its session key.
std::shared_ptr<StopSignal> spawn_ice_bridge(const boost::asio::any_io_executor& ex, kmr_common::Stream rendezvous,
                                             kmr_common::webrtc::WebRtcStream rtc, std::string peer_id,
                                             IceBridgeEnv env = {});

struct WebRtcLegOutcome {
  kmr_common::Stream stream;
  // The selected candidate pair runs without a TURN relay (unknown counts as relayed).
  bool direct = false;
};
inline constexpr std::string_view kWebRtcLabel = "WebRTC";

// Waits for the data channel (0: no limit), then makes the stream of the
// leg around a handle of the session. Dropping the outcome closes it.
boost::asio::awaitable<kmr_common::Result<WebRtcLegOutcome>> webrtc_leg(kmr_common::webrtc::WebRtcStream rtc,
                                                                       uint64_t timeout_ms);

}  // namespace marivolte::client
