#include "kmr_common/config/serial_executor.hpp"

namespace kmr_common::config {

SerialExecutor::~SerialExecutor() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialExecutor::post(std::function<void()> job) {
  {
    std::lock_guard g(mu_);
    jobs_.push_back(std::move(job));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
}

void SerialExecutor::drain() {
  std::unique_lock l(mu_);
  cv_.wait(l, [this] { return jobs_.empty() && !busy_; });
}

void SerialExecutor::run() {
  std::unique_lock l(mu_);
  for (;;) {
    cv_.wait(l, [this] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping, nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    l.unlock();
    job();
    l.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace kmr_common::config
