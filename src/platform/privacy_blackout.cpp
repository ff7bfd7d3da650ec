#include "platform/privacy_blackout.hpp"

#include <algorithm>
#include <utility>

#include "kmr_common/log/log.hpp"

namespace platform {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::platform::privacy_blackout"};

// A sample above 1% of full scale means someone put a ramp back.
constexpr uint16_t kVisibleSample = 655;

using kmr_common::make_error;

}  // namespace

bool ScreenBlackout::is_on() {
  std::lock_guard lk(mu_);
  return on_;
}

void ScreenBlackout::on_forced_off(std::function<void()> handler) {
  std::lock_guard lk(mu_);
  forced_off_ = std::move(handler);
}

kmr_common::Status ScreenBlackout::set_privacy_mode(bool on) {
  std::lock_guard lk(mu_);
  auto st = on ? turn_on_locked() : turn_off_locked();
  if (!st.ok()) KMR_LOG_WARN(logger, "privacy mode {}: {}", on ? "on" : "off", st.error());
  return st;
}

kmr_common::Status ScreenBlackout::save_ramp_locked(const GammaDisplay& d) {
  if (saved_.contains(d.key)) return {};
  KMR_TRY_ASSIGN(const uint32_t n, displays_.ramp_size(d.id));
  if (n == 0) return make_error("display " + d.key + " has no gamma ramp");
  KMR_TRY_ASSIGN(auto ramp, displays_.read_ramp(d.id));
  if (ramp.size() != size_t{n} * 3) return make_error("display " + d.key + " gave a gamma ramp of the wrong size");
  saved_[d.key] = std::move(ramp);
  return {};
}

kmr_common::Status ScreenBlackout::zero_locked(uint32_t id) {
  KMR_TRY_ASSIGN(const uint32_t n, displays_.ramp_size(id));
  if (n == 0) return make_error("display " + std::to_string(id) + " has no gamma ramp");
  return displays_.write_ramp(id, GammaRamp(size_t{n} * 3, 0));
}

kmr_common::Status ScreenBlackout::turn_on_locked() {
  if (on_) return {};
  KMR_TRY(displays_.set_local_input(false));
  // Every online display must go black, or nothing stays changed.
  kmr_common::Status failed;
  for (const auto& d : displays_.online()) {
    if (d.key.empty()) {
      failed = make_error("display " + std::to_string(d.id) + " has no name; privacy mode needs every display");
    } else if (auto s = save_ramp_locked(d); !s.ok()) {
      failed = s;
    } else if (auto z = zero_locked(d.id); !z.ok()) {
      failed = make_error("cannot black out display " + d.key + ": " + z.error());
    }
    if (!failed.ok()) break;
  }
  if (!failed.ok()) {
    if (auto r = restore_locked(); !r.ok()) KMR_LOG_WARN(logger, "{}", r.error());
    saved_.clear();
    if (auto i = displays_.set_local_input(true); !i.ok()) KMR_LOG_WARN(logger, "{}", i.error());
    return failed;
  }
  on_ = true;
  ++generation_;
  return {};
}

kmr_common::Status ScreenBlackout::restore_locked() {
  kmr_common::Status out;
  const auto online = displays_.online();
  for (const auto& [key, ramp] : saved_) {
    auto it = std::find_if(online.begin(), online.end(), [&](const GammaDisplay& d) { return d.key == key; });
    if (it == online.end()) {
      KMR_LOG_INFO(logger, "Display {} no longer online, skipping gamma restore", key);
      continue;
    }
    if (auto s = displays_.write_ramp(it->id, ramp); !s.ok()) {
      out = make_error("Failed to restore gamma for display " + key + ": " + s.error());
    }
  }
  return out;
}

kmr_common::Status ScreenBlackout::turn_off_locked() {
  if (!on_) return {};
  auto restored = restore_locked();
  auto input = displays_.set_local_input(true);
  saved_.clear();
  on_ = shutdown_requested_ = monitor_running_ = false;
  ++generation_;
  if (!restored.ok()) return restored;
  return input;
}

void ScreenBlackout::display_changed(uint32_t id, DisplayChange change) {
  std::lock_guard lk(mu_);
  if (!on_) return;
  switch (change) {
    case DisplayChange::kAdded: {
      KMR_LOG_INFO(logger, "Display {} added during privacy mode, applying blackout", id);
      const auto online = displays_.online();
      auto it = std::find_if(online.begin(), online.end(), [&](const GammaDisplay& d) { return d.id == id; });
      if (it == online.end() || it->key.empty()) return request_shutdown_locked("Failed to get UUID for newly added display");
      if (auto s = save_ramp_locked(*it); !s.ok()) return request_shutdown_locked(s.error());
      if (auto z = zero_locked(id); !z.ok()) return request_shutdown_locked("Failed to blackout newly added display");
      return start_monitor_locked("after new display added");
    }
    case DisplayChange::kRemoved:
      KMR_LOG_INFO(logger, "Display {} removed during privacy mode", id);
      return start_monitor_locked("after display removal");
    case DisplayChange::kModeChanged:
      KMR_LOG_INFO(logger, "Display {} mode changed during privacy mode, reapplying blackout", id);
      return start_monitor_locked("after display mode change");
  }
}

void ScreenBlackout::start_monitor_locked(const char* reason) {
  monitor_start_ = clock_.steady_now();  // a start while it runs extends the watch
  KMR_LOG_INFO(logger, "Starting blackout monitor: {}", reason);
  if (monitor_running_) return;
  monitor_running_ = true;
  runner_.post_after(kMonitorTick, [this, g = generation_] { tick(g); });
}

void ScreenBlackout::tick(uint64_t generation) {
  std::lock_guard lk(mu_);
  if (generation != generation_) return;
  if (!on_) {
    monitor_running_ = false;
    return;
  }
  const auto now = clock_.steady_now();
  const auto online = displays_.online();
  for (const auto& d : online) {
    auto ramp = displays_.read_ramp(d.id);
    if (!ramp.ok()) continue;
    if (std::none_of(ramp->begin(), ramp->end(), [](uint16_t v) { return v > kVisibleSample; })) continue;
    KMR_LOG_INFO(logger, "Gamma was restored by system, reapplying blackout");
    for (const auto& each : online) (void)zero_locked(each.id);
    break;
  }
  if (now < monitor_start_ + kMonitorPeriod) {
    runner_.post_after(kMonitorTick, [this, generation] { tick(generation); });
  } else {
    KMR_LOG_INFO(logger, "Blackout monitoring period ended");
    monitor_running_ = false;
  }
}

void ScreenBlackout::request_shutdown_locked(const std::string& reason) {
  if (shutdown_requested_) return;
  shutdown_requested_ = true;
  KMR_LOG_WARN(logger, "Privacy mode shutdown requested: {}", reason);
  runner_.post_after(std::chrono::milliseconds(0), [this, g = generation_] { deferred_shutdown(g); });
}

void ScreenBlackout::deferred_shutdown(uint64_t generation) {
  std::function<void()> tell;
  {
    std::lock_guard lk(mu_);
    if (generation != generation_) return;
    if (shutdown_requested_ && on_) {
      KMR_LOG_INFO(logger, "Executing deferred privacy mode shutdown");
      if (auto st = turn_off_locked(); !st.ok()) KMR_LOG_WARN(logger, "{}", st.error());
      tell = forced_off_;
    }
    shutdown_requested_ = false;
  }
  // Outside the lock: the owner takes its own lock and may call back in.
  if (tell) tell();
}

}  // namespace platform
