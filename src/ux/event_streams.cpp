#include "ux/event_streams.hpp"

#include <iostream>
#include <mutex>

#include "kmr_common/log/log.hpp"

namespace marivolte::ux {

static const kmr_common::log::Logger logger{"vuzadozedid::ux"};

void GlobalEventStreams::start(const std::string& app_type, ux_ffi::StreamSink sink) {
  const std::string channel = app_type.substr(0, app_type.find(','));
  std::unique_lock g(mu_);
  if (!sinks_.contains(channel)) {
    sinks_.emplace(channel, sink);
    return;
  }
  auto [it, added] = sinks_.insert_or_assign(app_type, sink);
  if (!added) KMR_LOG_WARN(logger, "Global event stream of type {} is started before, but now removed", app_type);
}

void GlobalEventStreams::stop(const std::string& app_type) {
  std::unique_lock g(mu_);
  sinks_.erase(app_type);
}

std::optional<bool> GlobalEventStreams::push(std::string_view channel, const std::string& event) {
  std::shared_lock g(mu_);
  auto it = sinks_.find(channel);
  if (it == sinks_.end()) return std::nullopt;
  return it->second.add(ux_ffi::Value(event));
}

bool GlobalEventStreams::has(std::string_view channel) const {
  std::shared_lock g(mu_);
  return sinks_.find(channel) != sinks_.end();
}

std::vector<std::string> GlobalEventStreams::channels() const {
  std::shared_lock g(mu_);
  std::vector<std::string> out;
  for (const auto& [name, sink] : sinks_) out.push_back(name);
  return out;
}

GlobalEventStreams& global_event_streams() {
  static GlobalEventStreams streams;
  return streams;
}

std::optional<bool> push_global_event(std::string_view channel, const std::string& event) {
  return global_event_streams().push(channel, event);
}

void push_cm_event(std::string_view name, const ui_session_interface::EventFields& fields) {
  if (!push_global_event("cm", ui_session_interface::event_json(name, fields))) {
    std::cout << "Push event " << name << " failed. No cm event stream found." << std::endl;
  }
}

}  // namespace marivolte::ux
