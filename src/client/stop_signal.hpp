// StopSignal: a one-shot "stop now" for a background task of a session,
// fired by its owner or by the owner's handle going away (StopOnDrop).
//
// fire() may be called from any thread; wait() runs on the signal's
// executor, which must be single-threaded (the session's runtime): the wake-up
// is posted there, and the flag is checked before every wait.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>

namespace marivolte::client {

class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  static std::shared_ptr<StopSignal> make(const boost::asio::any_io_executor& ex);
  void fire();
  bool fired() const { return fired_.load(); }
  // Completes once fired (at once when it already was).
  boost::asio::awaitable<void> wait();

 private:
  explicit StopSignal(const boost::asio::any_io_executor& ex) : wake_(ex) {}
  std::atomic<bool> fired_{false};
  boost::asio::steady_timer wake_;
};

// Fires the signal when the last copy of the owner's handle is dropped.
class StopOnDrop {
 public:
  explicit StopOnDrop(std::shared_ptr<StopSignal> s) : s_(std::move(s)) {}
  ~StopOnDrop() {
    if (s_) s_->fire();
  }
  StopOnDrop(StopOnDrop&& o) noexcept = default;
  StopOnDrop& operator=(StopOnDrop&& o) noexcept {
    if (this != &o) {
      if (s_) s_->fire();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  void fire() {
    if (s_) s_->fire();
  }

 private:
  std::shared_ptr<StopSignal> s_;
};

}  // namespace marivolte::client
