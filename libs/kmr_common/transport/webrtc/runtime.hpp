// The "webrtc-io" runtime: one process-wide asio io_context run by two
// threads, on which every WebRTC peer connection, its data channels and all
// their handlers run (GStreamer callbacks are posted here).
//
// Built on first use, never rebuilt; a failed build leaves it absent for the
// rest of the process. Its threads are joined at process exit.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <optional>

namespace kmr_common::webrtc {

// Absent when the runtime could not be built.
std::optional<boost::asio::any_io_executor> webrtc_io_executor();

// One thread beside the runtime for the blocking stop of a pipeline.
std::optional<boost::asio::any_io_executor> webrtc_close_executor();

// Runs a detached task there; without the runtime the task is dropped (and
// whatever it holds released) without running.
template <class Awaitable>
void webrtc_io_runtime_spawn(Awaitable&& task) {
  if (auto ex = webrtc_io_executor()) {
    boost::asio::co_spawn(*ex, std::forward<Awaitable>(task), boost::asio::detached);
  }
}

}  // namespace kmr_common::webrtc
