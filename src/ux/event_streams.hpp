// The global event streams: one UI sink per window kind ("main", "cm",
// "remote" and the others), in one process-wide table. Items are plain
// texts (JSON events the pushers build).
//
// Any thread; the table is behind a read-write lock held only while a sink
// is registered, removed or posted to (posting never waits for the UI).
#pragma once

#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ui_session_interface/ui_handler.hpp"
#include "ux_ffi/frame.hpp"

namespace marivolte::ux {

class GlobalEventStreams {
 public:
  // The channel is `app_type` up to its first comma; a taken channel gives
  // the sink the whole app type (replacing one there, with a warning).
  void start(const std::string& app_type, ux_ffi::StreamSink sink);
  void stop(const std::string& app_type);
  // None without a sink of exactly that name, else whether the post was taken.
  std::optional<bool> push(std::string_view channel, const std::string& event);
  bool has(std::string_view channel) const;
  // The registered names, copied under the read lock (posts come after it).
  std::vector<std::string> channels() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, ux_ffi::StreamSink, std::less<>> sinks_;
};

GlobalEventStreams& global_event_streams();

std::optional<bool> push_global_event(std::string_view channel, const std::string& event);
// Builds the JSON event and posts it on "cm"; without that stream it says so
// on standard output.
void push_cm_event(std::string_view name, const ui_session_interface::EventFields& fields);

}  // namespace marivolte::ux
