// The option rules that the trusted-device grants depend on: the grant
// lifetime, the effective option map (defaults, stored, overrides) and
// whether a candidate map touches the settings a grant was issued under.
//
// Pure functions over option maps, apart from reading the current options;
// used by the UI's option setters, the IPC client and the grant policy.
// Threading: any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace marivolte::trusted_devices {

using OptionMap = std::map<std::string, std::string>;

inline constexpr uint32_t kDefaultExpirationDays = 90;

// "0" (never), "1", "7", "30" or "90" days. Missing or empty: the default;
// any other text: the default, with a rate-limited warning.
uint32_t expiration_days(std::optional<std::string_view> option);
uint32_t trusted_devices_expiration(const OptionMap& options);

// The built-in defaults, overlaid by `options`, overlaid by the built-in overrides.
OptionMap effective_options(const OptionMap& options);

// "2fa" or "enable-trusted-devices" present in one map only, or with other texts.
bool trusted_device_settings_differ(const OptionMap& a, const OptionMap& b);

// True when storing `options` would change those two settings or the grant
// lifetime, compared with the current effective options.
bool auth_settings_changed(const OptionMap& options);

}  // namespace marivolte::trusted_devices
