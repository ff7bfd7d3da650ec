#include "ux/event_streams.hpp"

#include <memory>
#include <mutex>

#include "kmr_common/log/log.hpp"
#include "ui_cm_interface/connection_manager.hpp"

namespace marivolte::ux {

static const kmr_common::log::Logger logger{"vuzadozedid::ux"};

namespace {

// The "cm" window's stream as the connection manager's front end.
class CmStream final : public ui_cm_interface::CmFrontEnd {
 public:
  void deliver(std::string event_json) override {
    if (push_global_event(kKeptChannel, event_json) != true) {
      KMR_LOG_DEBUG(logger, "the cm window did not take an event");
    }
  }
};

}  // namespace

void GlobalEventStreams::start(const std::string& app_type, ux_ffi::StreamSink sink) {
  const std::string channel = app_type.substr(0, app_type.find(','));
  std::unique_lock g(mu_);
  if (!sinks_.contains(channel)) {
    sinks_.emplace(channel, sink);
    if (channel != kKeptChannel) return;
    // Under the write lock: no post can come between the kept ones.
    std::lock_guard k(kept_mu_);
    if (dropped_ != 0) {
      KMR_LOG_WARN(logger, "{} events for the {} window were dropped before it started", dropped_, channel);
    }
    for (const auto& event : kept_) sink.add(ux_ffi::Value(event));
    kept_.clear();
    kept_bytes_ = 0;
    dropped_ = 0;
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
  if (it != sinks_.end()) return it->second.add(ux_ffi::Value(event));
  if (channel != kKeptChannel) return std::nullopt;
  std::lock_guard k(kept_mu_);
  if (event.size() > kKeptBytesMax) {
    ++dropped_;
    return true;
  }
  kept_.push_back(event);
  kept_bytes_ += event.size();
  while (kept_.size() > kKeptEventsMax || kept_bytes_ > kKeptBytesMax) {
    kept_bytes_ -= kept_.front().size();
    kept_.pop_front();
    ++dropped_;
  }
  return true;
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
  push_global_event(kKeptChannel, ui_session_interface::event_json(name, fields));
}

void start_cm_events() {
  static std::once_flag once;
  std::call_once(once, [] {
    ui_cm_interface::ConnectionManager::process().set_front_end(std::make_shared<CmStream>());
  });
}

}  // namespace marivolte::ux
