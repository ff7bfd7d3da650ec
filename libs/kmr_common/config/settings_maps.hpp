// Process-wide names and settings maps of the configuration store.
//
// `APP_NAME` and `ORG` name every settings, log and IPC path. The settings
// maps hold what a custom client configuration fixes: the override and default
// layers of the main options, the built-in and hard settings, and the override
// and default maps of the local and view settings. The command-line entry fills
// them once at start-up; afterwards the store only reads them. Each lives for
// the whole process behind its own read-write lock; any thread may read.
// The online latency map holds the measured rendezvous latencies.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace kmr_common::config {

inline constexpr std::string_view kDefaultAppName = "Veltrano";
inline constexpr std::string_view kDefaultOrg = "com.dovrent";

using SettingsMap = std::map<std::string, std::string, std::less<>>;

// A text behind a read-write lock.
class LockedText {
 public:
  explicit LockedText(std::string_view initial) : initial_(initial), value_(initial) {}
  std::string get() const;
  void set(std::string value);
  void reset() { set(initial_); }

 private:
  const std::string initial_;
  mutable std::shared_mutex mu_;
  std::string value_;
};

LockedText& APP_NAME();
LockedText& ORG();

// A text-to-text map behind a read-write lock.
class LockedSettings {
 public:
  // The value of a key, or nothing when absent.
  std::optional<std::string> get(std::string_view key) const;
  // The value of a key, or the empty text when absent.
  std::string get_or_empty(std::string_view key) const;
  bool contains(std::string_view key) const;
  // True when the key is present with exactly this value.
  bool has_value(std::string_view key, std::string_view value) const;
  SettingsMap snapshot() const;
  // Runs f(const SettingsMap&) under the read lock.
  template <class F>
  auto read(F&& f) const {
    std::shared_lock lock(mu_);
    return f(static_cast<const SettingsMap&>(map_));
  }
  void set(std::string key, std::string value);
  void replace(SettingsMap m);
  void clear() { replace({}); }

 private:
  mutable std::shared_mutex mu_;
  SettingsMap map_;
};

LockedSettings& settings_override_map();
LockedSettings& settings_default_map();
LockedSettings& builtin_settings_map();
LockedSettings& hard_settings_map();
LockedSettings& local_settings_override_map();
LockedSettings& local_settings_default_map();
LockedSettings& view_settings_override_map();
LockedSettings& view_settings_default_map();

// Host text to latency in microseconds (0: unanswered, -1: offline).
struct LatencyMap {
  std::mutex mu;
  std::map<std::string, int64_t> map;
};
LatencyMap& online_latency_map();

// Back to the start-up state: default names, every map empty (tests).
void reset_settings_maps();

}  // namespace kmr_common::config
