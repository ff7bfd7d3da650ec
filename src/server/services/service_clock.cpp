#include "server/services/service_clock.hpp"

#include <thread>

namespace marivolte::server::services {
namespace {

class RealServiceClock final : public ServiceClock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }
  bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds timeout,
                const std::function<bool()>& ready) override {
    return cv.wait_for(lk, timeout, ready);
  }
  void idle(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds pause,
            const std::function<bool()>& ready) override {
    // Woken by whoever makes ready() true; the bound only caps a missed wake.
    cv.wait_for(lk, std::max<std::chrono::nanoseconds>(pause, kIdleBound), ready);
  }

 private:
  static constexpr auto kIdleBound = std::chrono::seconds(1);
};

}  // namespace

ServiceClock& real_service_clock() {
  static RealServiceClock c;
  return c;
}

SteadyTime ManualServiceClock::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

void ManualServiceClock::sleep_for(std::chrono::nanoseconds d) {
  std::function<void(std::chrono::nanoseconds)> hook;
  {
    std::lock_guard lk(mu_);
    now_ += d;
    sleeps_.push_back(d);
    hook = hook_;
  }
  if (hook) hook(d);
}

bool ManualServiceClock::wait_for(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::nanoseconds timeout,
                                  const std::function<bool()>& ready) {
  if (ready()) return true;
  advance(timeout);
  return ready();
}

void ManualServiceClock::idle(std::condition_variable&, std::unique_lock<std::mutex>& lk, std::chrono::nanoseconds pause,
                              const std::function<bool()>&) {
  lk.unlock();  // the sleep hook may subscribe, which wakes through the same lock
  sleep_for(pause);
  lk.lock();
}

void ManualServiceClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  now_ += d;
}

std::vector<std::chrono::nanoseconds> ManualServiceClock::sleeps() const {
  std::lock_guard lk(mu_);
  return sleeps_;
}

void ManualServiceClock::on_sleep(std::function<void(std::chrono::nanoseconds)> hook) {
  std::lock_guard lk(mu_);
  hook_ = std::move(hook);
}

}  // namespace marivolte::server::services
