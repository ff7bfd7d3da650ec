// The authentication settings that trusted-device grants depend on, reduced
// to one record with a 32-byte fingerprint: the permanent password's
// verifier and salt, the two-factor setup and the trusted-device switch. The
// grant lifetime rides along; it is compared on its own.
//
// The snapshot of the running configuration is refused while memory and the
// files disagree, so a process whose settings did not reach the disk never
// issues or accepts a grant. It holds no state; file reads block, so callers
// on an asynchronous runtime run it on a blocking worker. Threading: any
// thread (the configuration's own locks are taken inside).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kmr_common/config/log_throttle.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/sync_json.hpp"

namespace kmr_common::config {

using Fingerprint = std::array<uint8_t, 32>;
using OptionMap = std::map<std::string, std::string>;

inline constexpr uint32_t kDefaultExpirationDays = 90;

struct TrustedDeviceConfigSnapshot {
  std::optional<Fingerprint> password_verifier;  // none: no usable permanent password
  std::string salt;
  std::string two_factor;  // the raw option "2fa"
  bool enabled = true;     // "enable-trusted-devices" is not "N"
  uint32_t expiration_days = kDefaultExpirationDays;
  Fingerprint fingerprint{};
};

// "0" (never), "1", "7", "30" or "90" days. Missing or empty: the default;
// any other text: the default, with a rate-limited warning.
uint32_t expiration_days(std::optional<std::string_view> option);
// The same with the caller's warning gate, counted at `now`.
uint32_t expiration_days(std::optional<std::string_view> option, LogThrottle& warning_gate,
                         std::chrono::steady_clock::time_point now);
uint32_t trusted_devices_expiration(const OptionMap& options);
// The built-in defaults, overlaid by `options`, overlaid by the built-in overrides.
OptionMap effective_options(const OptionMap& options);

// The JSON writers shared by the fingerprint and the trusted-device records:
// 32 bytes as an array of decimal numbers, or null when absent.
std::string write_json_byte_array32(std::span<const uint8_t, 32> bytes);
std::string write_json_optional_byte_array32(const std::optional<Fingerprint>& bytes);

// (verifier, salt) of the permanent password in effect for `p`; the built-in
// preset stands in for an empty stored password. `unseal`: `p.password` may
// be kept sealed, as on disk.
std::pair<std::optional<Fingerprint>, std::string> permanent_password_verifier(const Password& p, bool unseal);

Result<TrustedDeviceConfigSnapshot> build_trusted_device_config_snapshot(const Password& p, const OptionMap& options,
                                                                         bool unseal);

// The running configuration's snapshot, or "Trusted-device authentication
// settings are out of sync; reconnect after configuration sync" when the files
// hold other settings than memory.
Result<TrustedDeviceConfigSnapshot> trusted_device_config_snapshot();

}  // namespace kmr_common::config
