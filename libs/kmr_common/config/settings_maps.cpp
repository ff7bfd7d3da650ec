#include "kmr_common/config/settings_maps.hpp"

namespace kmr_common::config {

std::string LockedText::get() const {
  std::shared_lock lock(mu_);
  return value_;
}

void LockedText::set(std::string value) {
  std::unique_lock lock(mu_);
  value_ = std::move(value);
}

// Never destroyed: a worker that stores while the process exits still reads them.
LockedText& APP_NAME() {
  static auto* t = new LockedText{kDefaultAppName};
  return *t;
}

LockedText& ORG() {
  static auto* t = new LockedText{kDefaultOrg};
  return *t;
}

std::optional<std::string> LockedSettings::get(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::string LockedSettings::get_or_empty(std::string_view key) const { return get(key).value_or(std::string()); }

bool LockedSettings::contains(std::string_view key) const {
  std::shared_lock lock(mu_);
  return map_.find(key) != map_.end();
}

bool LockedSettings::has_value(std::string_view key, std::string_view value) const {
  std::shared_lock lock(mu_);
  auto it = map_.find(key);
  return it != map_.end() && it->second == value;
}

SettingsMap LockedSettings::snapshot() const {
  std::shared_lock lock(mu_);
  return map_;
}

void LockedSettings::set(std::string key, std::string value) {
  std::unique_lock lock(mu_);
  map_.insert_or_assign(std::move(key), std::move(value));
}

void LockedSettings::replace(SettingsMap m) {
  std::unique_lock lock(mu_);
  map_ = std::move(m);
}

#define KMR_SETTINGS_MAP(name) \
  LockedSettings& name() {               \
    static auto* m = new LockedSettings; \
    return *m;                           \
  }
KMR_SETTINGS_MAP(settings_override_map)
KMR_SETTINGS_MAP(settings_default_map)
KMR_SETTINGS_MAP(builtin_settings_map)
KMR_SETTINGS_MAP(hard_settings_map)
KMR_SETTINGS_MAP(local_settings_override_map)
KMR_SETTINGS_MAP(local_settings_default_map)
KMR_SETTINGS_MAP(view_settings_override_map)
KMR_SETTINGS_MAP(view_settings_default_map)
#undef KMR_SETTINGS_MAP

LatencyMap& online_latency_map() {
  static auto* m = new LatencyMap;
  return *m;
}

void reset_settings_maps() {
  APP_NAME().reset();
  ORG().reset();
  for (LockedSettings* m : {&settings_override_map(), &settings_default_map(), &builtin_settings_map(),
                            &hard_settings_map(), &local_settings_override_map(), &local_settings_default_map(),
                            &view_settings_override_map(), &view_settings_default_map()}) {
    m->clear();
  }
  std::lock_guard g(online_latency_map().mu);
  online_latency_map().map.clear();
}

}  // namespace kmr_common::config
