// connect_tcp: opens a Stream to a server address by the form of that address.
//
// "webrtc://..." goes to the WebRTC transport through the opener that
// kmr_webrtc installs at start-up in every program linking it (without it
// such targets fail: this library needs no WebRTC stack); a target that
// get_ws_url turns into a WebSocket URL opens a WsStream; anything else opens
// TCP through connect_tcp_with_local (the configured proxy, or directly).
// There is no fallback from one transport to another. Any thread; the opener
// is process state behind a lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/timers.hpp"

namespace kmr_common {

// Longer than 8 bytes and beginning with "webrtc://".
bool is_webrtc_endpoint(std::string_view text);

// Opens the WebRTC variant: remote endpoint text, time-out in milliseconds.
using WebRtcOpener = std::function<boost::asio::awaitable<Result<Stream>>(std::string, uint64_t)>;
// Installed by the WebRTC transport (tests may replace it); an empty
// function removes it.
void set_webrtc_opener(WebRtcOpener opener);

boost::asio::awaitable<Result<Stream>> connect_tcp(std::string target, uint64_t timeout_ms,
                                                   Timers& timers = steady_timers());

}  // namespace kmr_common
