// The clock and timers of one UI instance: the current time in milliseconds
// and one-shot timers on the GUI thread. Everything in the UI that counts
// time (count-down buttons, double-click taps, type-to-find, close waits)
// goes through it, so tests drive time with a manual clock.
// Threading: GUI thread only.
#pragma once

#include <QtGlobal>

#include <cstdint>
#include <functional>

namespace veltrano::ui {

class UiClock {
 public:
  using TimerId = std::uint64_t;
  virtual ~UiClock() = default;
  virtual qint64 nowMs() const = 0;
  // Runs fn once, ms milliseconds from now, on the GUI thread.
  virtual TimerId after(int ms, std::function<void()> fn) = 0;
  virtual void cancel(TimerId id) = 0;
};

// The wall clock with QTimer-based timers.
UiClock& systemUiClock();

// A periodic timer on a UiClock; stops when destroyed.
class PeriodicTimer {
 public:
  explicit PeriodicTimer(UiClock& clock) : clock_(clock) {}
  ~PeriodicTimer() { stop(); }
  PeriodicTimer(const PeriodicTimer&) = delete;
  PeriodicTimer& operator=(const PeriodicTimer&) = delete;
  void start(int ms, std::function<void()> tick);
  void stop();
  bool active() const { return id_ != 0; }

 private:
  void arm();
  UiClock& clock_;
  int ms_ = 0;
  std::function<void()> tick_;
  UiClock::TimerId id_ = 0;
};

}  // namespace veltrano::ui
