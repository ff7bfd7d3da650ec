// ServiceClock: the time source of the server's service threads, which read
// the time, sleep between passes and wait for notices with a time-out.
//
// Production uses real_service_clock(). Tests hand a ManualServiceClock to the
// code under test: its sleeps and time-outs move its own time forward at once,
// so loops that pace themselves run without waiting.
//
// Threading: any thread; the manual clock locks its own time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace marivolte::server::services {

using SteadyTime = std::chrono::steady_clock::time_point;

class ServiceClock {
 public:
  virtual ~ServiceClock() = default;
  virtual SteadyTime now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
  // Waits on cv (lk held) until ready() or the time-out; returns ready().
  virtual bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds timeout,
                        const std::function<bool()>& ready) = 0;
  // The pause of a loop with nothing to do until ready(): the real clock
  // waits on cv (lk held) and does not poll; the manual clock sleeps `pause`
  // with lk released, so tests step through idle loops as through any sleep.
  virtual void idle(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds pause,
                    const std::function<bool()>& ready) = 0;
};

ServiceClock& real_service_clock();

class ManualServiceClock final : public ServiceClock {
 public:
  SteadyTime now() const override;
  // Records the sleep and moves time forward by it.
  void sleep_for(std::chrono::nanoseconds d) override;
  // Never blocks: when ready() is false the time-out passes at once.
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds timeout,
                const std::function<bool()>& ready) override;
  void idle(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds pause,
            const std::function<bool()>& ready) override;
  void advance(std::chrono::nanoseconds d);
  std::vector<std::chrono::nanoseconds> sleeps() const;
  // Runs on the sleeping thread after each recorded sleep (tests stop loops from it).
  void on_sleep(std::function<void(std::chrono::nanoseconds)> hook);

 private:
  mutable std::mutex mu_;
  SteadyTime now_{SteadyTime{} + std::chrono::hours(1)};
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::function<void(std::chrono::nanoseconds)> hook_;
};

}  // namespace marivolte::server::services
