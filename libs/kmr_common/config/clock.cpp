#include "kmr_common/config/clock.hpp"

namespace kmr_common::config {
namespace {

const SystemClock kSystemClock;
std::atomic<const Clock*> g_clock{nullptr};

}  // namespace

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard g(mu_);
  return steady_;
}

std::chrono::system_clock::time_point ManualClock::system_now() const {
  std::lock_guard g(mu_);
  return system_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard g(mu_);
  steady_ += d;
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

const Clock& process_clock() {
  const Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : kSystemClock;
}

void set_process_clock(const Clock* clock) { g_clock.store(clock, std::memory_order_release); }

}  // namespace kmr_common::config
