#include "trusted_devices/settings.hpp"

#include <chrono>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/config/settings_maps.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::trusted_devices {
namespace {

namespace cfg = kmr_common::config;

const kmr_common::log::Logger logger{"vuzadozedid::trusted_devices::policy"};

cfg::LogThrottle& invalid_period_gate() {
  static cfg::LogThrottle gate{std::chrono::seconds(30)};
  return gate;
}

std::optional<std::string_view> find(const OptionMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace

uint32_t expiration_days(std::optional<std::string_view> option) {
  if (!option || option->empty()) return kDefaultExpirationDays;
  for (uint32_t d : {0u, 1u, 7u, 30u, 90u}) {
    if (*option == std::to_string(d)) return d;
  }
  // The rejected text is not named: it came from whoever set the option.
  if (auto n = invalid_period_gate().check()) {
    KMR_LOG_WARN(logger, "{}",
                 cfg::with_occurrence_count("Invalid trusted-device expiration period; using the default of 90 days", *n));
  }
  return kDefaultExpirationDays;
}

uint32_t trusted_devices_expiration(const OptionMap& options) {
  return expiration_days(find(options, "trusted-device-expiration-days"));
}

OptionMap effective_options(const OptionMap& options) {
  OptionMap out;
  for (auto& [k, v] : cfg::settings_default_map().snapshot()) out[k] = v;
  for (auto& [k, v] : options) out[k] = v;
  for (auto& [k, v] : cfg::settings_override_map().snapshot()) out[k] = v;
  return out;
}

bool trusted_device_settings_differ(const OptionMap& a, const OptionMap& b) {
  for (std::string_view key : {"2fa", "enable-trusted-devices"}) {
    if (find(a, key) != find(b, key)) return true;
  }
  return false;
}

bool auth_settings_changed(const OptionMap& options) {
  const OptionMap now = cfg::Config::get_options();
  const OptionMap after = effective_options(options);
  return trusted_device_settings_differ(now, after) ||
         trusted_devices_expiration(now) != trusted_devices_expiration(after);
}

}  // namespace marivolte::trusted_devices
