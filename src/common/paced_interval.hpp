// PacedInterval: a periodic timer that lets a tick through only when at least
// 0.9 of the period has passed since the last tick it let through.
//
// The inner timer may deliver a burst of late ticks after its task was
// blocked; the loops that use this (registration, connection and IPC loops)
// must not run their periodic work twice in less than 0.9 of the period.
// The gap is measured from the instant the previous tick passed, not from the
// timer's schedule. Time comes from an injected clock. Owned and polled by one
// task; no locks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

namespace marivolte::common {

using SteadyClockFn = std::function<std::chrono::steady_clock::time_point()>;

// The filter alone: decides for each delivered tick whether it passes.
class PacedGate {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  // next_allowed starts at `now`, so the first tick always passes.
  PacedGate(std::chrono::nanoseconds period, time_point now);
  // True when the tick passes; then the next one must come min_gap later.
  bool admit(time_point now);

 private:
  std::chrono::nanoseconds min_gap_;
  time_point next_allowed_;
};

// period x 0.9 in double seconds, rounded to the nearest nanosecond.
std::chrono::nanoseconds paced_min_gap(std::chrono::nanoseconds period);

class PacedInterval {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  PacedInterval(boost::asio::any_io_executor ex, std::chrono::nanoseconds period,
                SteadyClockFn clock = [] { return std::chrono::steady_clock::now(); });
  // Completes with the scheduled instant of the next tick that passes the gate.
  boost::asio::awaitable<time_point> tick();

 private:
  boost::asio::steady_timer timer_;
  std::chrono::nanoseconds period_;
  SteadyClockFn clock_;
  PacedGate gate_;
  time_point next_deadline_;
};

}  // namespace marivolte::common
