// The option rules that the trusted-device grants depend on: the grant
// lifetime, the effective option map (defaults, stored, overrides) and
// whether a candidate map touches the settings a grant was issued under.
//
// Names of the trusted-device layer for the rules of the config library;
// used by the UI's option setters and the grant policy.
// Threading: any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kmr_common/config/trusted_device_settings.hpp"
#include "kmr_common/config/trusted_device_snapshot.hpp"

namespace marivolte::trusted_devices {

using OptionMap = kmr_common::config::OptionMap;

// The lifetime and option layering live with the settings snapshot.
using kmr_common::config::effective_options;
using kmr_common::config::expiration_days;
using kmr_common::config::kDefaultExpirationDays;
using kmr_common::config::trusted_devices_expiration;

// The rules over a candidate map live beside them, below the IPC layer.
using kmr_common::config::auth_settings_changed;
using kmr_common::config::trusted_device_settings_differ;

}  // namespace marivolte::trusted_devices
