// Clock: the time source of the configuration store and the log rate gates.
//
// Production code reads `process_clock()`, which is the system's clocks unless
// a test installed its own. Tests install a ManualClock so that intervals pass
// without sleeping. Any thread may read the clock; installing one is meant for
// test set-up, before the code under test runs.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>

namespace kmr_common::config {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for intervals.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Wall time, for names that must differ between moments (temporary files).
  virtual std::chrono::system_clock::time_point system_now() const = 0;
};

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() const override { return std::chrono::system_clock::now(); }
};

// A clock that moves only when told to (tests).
class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point steady_now() const override;
  std::chrono::system_clock::time_point system_now() const override;
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mu_;
  std::chrono::steady_clock::time_point steady_{std::chrono::steady_clock::time_point{} + std::chrono::hours(1)};
  std::chrono::system_clock::time_point system_{std::chrono::system_clock::time_point{} + std::chrono::hours(480000)};
};

const Clock& process_clock();
// Installs the clock that process_clock() returns; nullptr restores the system
// clock. The clock must outlive every use.
void set_process_clock(const Clock* clock);

}  // namespace kmr_common::config
