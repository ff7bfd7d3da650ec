#include "kmr_common/config/trusted_device_settings.hpp"

#include "kmr_common/config/config.hpp"

namespace kmr_common::config {
namespace {

std::optional<std::string_view> find(const OptionMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace

bool trusted_device_settings_differ(const OptionMap& a, const OptionMap& b) {
  for (std::string_view key : {"2fa", "enable-trusted-devices"}) {
    if (find(a, key) != find(b, key)) return true;
  }
  return false;
}

bool auth_settings_changed(const OptionMap& options) {
  const OptionMap now = Config::get_options();
  const OptionMap after = effective_options(options);
  return trusted_device_settings_differ(now, after) ||
         trusted_devices_expiration(now) != trusted_devices_expiration(after);
}

}  // namespace kmr_common::config
