// The option rules that the trusted-device grants depend on: whether a
// candidate option map touches the settings a grant was issued under (the
// grant lifetime and the option layering live with the settings snapshot).
//
// Pure functions over option maps, apart from reading the current options;
// used by the UI's option setters, the IPC client and the grant policy.
// Threading: any thread.
#pragma once

#include "kmr_common/config/trusted_device_snapshot.hpp"

namespace kmr_common::config {

// "2fa" or "enable-trusted-devices" present in one map only, or with other texts.
bool trusted_device_settings_differ(const OptionMap& a, const OptionMap& b);

// True when storing `options` would change those two settings or the grant
// lifetime, compared with the current effective options.
bool auth_settings_changed(const OptionMap& options);

}  // namespace kmr_common::config
