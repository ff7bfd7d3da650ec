#include "client/leg_race.hpp"

#include <cmath>
#include <cstdlib>

#include "kmr_common/config/local_config.hpp"

namespace marivolte::client {

namespace detail {
const kmr_common::log::Logger& race_logger() {
  static const kmr_common::log::Logger logger{"vuzadozedid::client"};
  return logger;
}
}  // namespace detail

uint64_t parse_relay_fallback_delay(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  if (text.empty()) return kDefaultRelayFallbackDelayMs;
  const std::string s(text);
  char* end = nullptr;
  const double secs = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size() || !std::isfinite(secs) || secs <= 0) return kDefaultRelayFallbackDelayMs;
  const double ms = std::round(secs * 1000.0);  // halves away from zero
  // Beyond what a time-out can mean; also keeps the conversion defined.
  if (ms >= 1e15) return kDefaultRelayFallbackDelayMs;
  return static_cast<uint64_t>(ms);
}

uint64_t get_relay_fallback_delay() {
  return parse_relay_fallback_delay(kmr_common::config::LocalConfig::get_option("relay-fallback-delay"));
}

}  // namespace marivolte::client
