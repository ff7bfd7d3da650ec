#include "kmr_common/config/log_throttle.hpp"

#include "kmr_common/config/clock.hpp"

namespace kmr_common::config {

std::optional<uint64_t> LogThrottle::check(std::chrono::steady_clock::time_point now) {
  std::lock_guard g(mu_);
  ++count_;
  if (!last_pass_ || now - *last_pass_ >= interval_) {
    last_pass_ = now;
    uint64_t n = count_;
    count_ = 0;
    return n;
  }
  return std::nullopt;
}

std::optional<uint64_t> LogThrottle::check() { return check(process_clock().steady_now()); }

std::optional<std::string> LogThrottle::line(std::string_view message) {
  auto n = check();
  if (!n) return std::nullopt;
  return with_occurrence_count(message, *n);
}

void LogThrottle::reset() {
  std::lock_guard g(mu_);
  count_ = 0;
  last_pass_.reset();
}

std::string with_occurrence_count(std::string_view message, uint64_t n) {
  std::string out(message);
  if (n > 1) {
    out += " (x";
    out += std::to_string(n);
    out += ')';
  }
  return out;
}

}  // namespace kmr_common::config
