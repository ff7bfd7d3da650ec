// Option values that the web API server pushes with a heartbeat answer.
//
// A fixed list of keys never comes from a server (servers, keys, two-factor
// and trusted-device settings, presets, stop-service); the rest is merged
// into the effective options and handed to the apply step, which the
// trusted-device layer owns in the process (it keeps the stored grants in
// line with "2fa", "enable-trusted-devices" and the expiry period).
// Runs on the heartbeat loop's runtime; the settings are read and written
// through StrategyEnv under the store's own locks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "kmr_common/config/log_throttle.hpp"

namespace marivolte::kmrs_http {

using OptionMap = std::map<std::string, std::string>;

// The period of this module's rate-limited log lines.
inline constexpr std::chrono::seconds kSyncLogPeriod{600};

inline constexpr std::array<std::string_view, 24> kStrategyDeniedKeys{
    "custom-rendezvous-server", "rendezvous-servers", "api-server", "relay-server",
    "key", "ice-servers", "allow-insecure-tls-fallback", "allow-websocket",
    "websocket-port", "2fa", "bot", "preset-address-book-password",
    "enable-trusted-devices", "trusted-device-expiration-days", "preset-address-book-name", "preset-address-book-tag",
    "preset-address-book-alias", "preset-address-book-note", "preset-device-name", "preset-device-username",
    "preset-note", "windows-service-video-save-directory", "stop-service", "reg_recovery"};

struct StrategyOptions {
  OptionMap config_options;
  OptionMap extra;  // read, not used
};

// An object with "config_options" and "extra" (objects of texts), or an
// array of the two; anything else is an error.
kmr_common::Result<StrategyOptions> read_strategy_options(const nlohmann::json& v);

// Removes every denied key; returns those that were present, in table order.
std::vector<std::string> remove_denied_strategy_options(OptionMap& options);

struct StrategyEnv {
  const kmr_common::config::Clock* clock = &kmr_common::config::process_clock();
  std::function<OptionMap()> options;   // the effective options
  std::function<OptionMap()> defaults;  // the settings default map
  // Stores the new option map. In the process: trusted_devices::apply_options.
  std::function<boost::asio::awaitable<kmr_common::Status>(OptionMap)> apply;
  // The two 600 s log gates; unset: the process-wide ones.
  kmr_common::config::LogThrottle* denied_log = nullptr;
  kmr_common::config::LogThrottle* rejected_log = nullptr;
};
// The settings store; `apply` writes the map with Config::set_options.
StrategyEnv process_strategy_env();

enum class StrategyResult { kApplied, kRejected, kIgnored };

boost::asio::awaitable<StrategyResult> handle_strategy(const StrategyEnv& env, const nlohmann::json& strategy);

}  // namespace marivolte::kmrs_http
