// The global event streams: one UI sink per window kind ("main", "cm",
// "remote" and the others), in one process-wide table. Items are plain
// texts (JSON events the pushers build). The connection manager's channel
// keeps what is posted to it before its window's sink starts: the manager
// runs, and takes logins, before its window does.
//
// Any thread; the table is behind a read-write lock held only while a sink
// is registered, removed or posted to (posting never waits for the UI).
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ui_session_interface/ui_handler.hpp"
#include "ux_ffi/frame.hpp"

namespace marivolte::ux {

// What the "cm" channel holds while it has no sink: the newest events within
// both caps, the oldest dropped first (a later event of the connection
// manager tells the whole client again).
inline constexpr std::string_view kKeptChannel = "cm";
inline constexpr size_t kKeptEventsMax = 256;
inline constexpr size_t kKeptBytesMax = size_t{1} << 20;

class GlobalEventStreams {
 public:
  // The channel is `app_type` up to its first comma; a taken channel gives
  // the sink the whole app type (replacing one there, with a warning). A
  // first sink of the kept channel gets what was kept for it first, in order.
  void start(const std::string& app_type, ux_ffi::StreamSink sink);
  void stop(const std::string& app_type);
  // None without a sink of exactly that name (the kept channel keeps the
  // event and answers true), else whether the post was taken.
  std::optional<bool> push(std::string_view channel, const std::string& event);
  bool has(std::string_view channel) const;
  // The registered names, copied under the read lock (posts come after it).
  std::vector<std::string> channels() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ux_ffi::StreamSink, std::less<>> sinks_;
  // Posts hold mu_ shared only: the kept events have a lock of their own.
  std::mutex kept_mu_;
  std::deque<std::string> kept_;
  size_t kept_bytes_ = 0;
  size_t dropped_ = 0;
};

GlobalEventStreams& global_event_streams();

std::optional<bool> push_global_event(std::string_view channel, const std::string& event);
// Builds the JSON event and posts it on "cm".
void push_cm_event(std::string_view name, const ui_session_interface::EventFields& fields);
// The process's connection manager sends its events to the "cm" stream.
// Before the manager's IPC thread starts: a login may come before the window
// does. Once; later calls do nothing.
void start_cm_events();

}  // namespace marivolte::ux
