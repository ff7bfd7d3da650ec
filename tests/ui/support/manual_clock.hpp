// A clock for tests: time moves only through advance(), which runs the due
// timers in order of their due time.
#pragma once

#include <map>
#include <utility>

#include "ui/common/ui_clock.hpp"

namespace veltrano::ui::testing {

class ManualClock final : public UiClock {
 public:
  qint64 nowMs() const override { return now_; }
  TimerId after(int ms, std::function<void()> fn) override {
    const TimerId id = ++next_;
    timers_.emplace(std::make_pair(now_ + ms, id), std::move(fn));
    return id;
  }
  void cancel(TimerId id) override {
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->first.second == id) {
        timers_.erase(it);
        return;
      }
  }
  void advance(qint64 ms) {
    const qint64 until = now_ + ms;
    while (!timers_.empty() && timers_.begin()->first.first <= until) {
      auto it = timers_.begin();
      now_ = it->first.first;
      auto fn = std::move(it->second);
      timers_.erase(it);
      fn();
    }
    now_ = until;
  }
  size_t pending() const { return timers_.size(); }

 private:
  qint64 now_ = 1'000'000;
  TimerId next_ = 0;
  std::map<std::pair<qint64, TimerId>, std::function<void()>> timers_;
};

}  // namespace veltrano::ui::testing
