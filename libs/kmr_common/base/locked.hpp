// Locked<T>: a value behind a mutex, read as a copy and replaced whole. It
// holds the small process-wide facts that tests override (an install root, a
// console user, the program's own path) and that production only reads.
// Any thread.
#pragma once

#include <mutex>
#include <utility>

namespace kmr_common {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T initial) : value_(std::move(initial)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  T get() const {
    std::lock_guard g(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard g(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

}  // namespace kmr_common
