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

#include "kmr_common/config/trusted_device_snapshot.hpp"

namespace marivolte::trusted_devices {

using OptionMap = kmr_common::config::OptionMap;

// The lifetime and option layering live with the settings snapshot.
using kmr_common::config::effective_options;
using kmr_common::config::expiration_days;
using kmr_common::config::kDefaultExpirationDays;
using kmr_common::config::trusted_devices_expiration;

// "2fa" or "enable-trusted-devices" present in one map only, or with other texts.
bool trusted_device_settings_differ(const OptionMap& a, const OptionMap& b);

// True when storing `options` would change those two settings or the grant
// lifetime, compared with the current effective options.
bool auth_settings_changed(const OptionMap& options);

}  // namespace marivolte::trusted_devices
