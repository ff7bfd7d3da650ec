// RateGate: at most one log line per period for one call site.
//
// Lines of the KCP layer that begin "[x" carry the count of events at their
// site since the last written line, this one included. Each site owns one
// static gate; the time comes from the layer's injected clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "kcp-sys/async.hpp"

namespace kcp_sys {

class RateGate {
 public:
  explicit RateGate(Duration period = std::chrono::seconds(5)) : period_(period) {}
  // The count to print when the line may be written now; nothing otherwise.
  std::optional<uint64_t> check(SteadyTime now) {
    std::lock_guard lock(mu_);
    ++count_;
    // A time before the last line (another clock, in tests) lets the line pass.
    if (last_ && now >= *last_ && now - *last_ < period_) return std::nullopt;
    last_ = now;
    const uint64_t n = count_;
    count_ = 0;
    return n;
  }

 private:
  std::mutex mu_;
  Duration period_;
  uint64_t count_ = 0;
  std::optional<SteadyTime> last_;
};

}  // namespace kcp_sys
