// ManualTimerClock: a TimerClock that moves only when a test advances it.
//
// run_for() walks the clock from timer to timer, running the io_context in
// between, so retries, keep-alives and the reaper play out in order without
// sleeping. Single-threaded: the test thread runs the io_context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <map>
#include <memory>
#include <mutex>

#include "kcp-sys/async.hpp"

namespace kcp_sys::testing {

class ManualTimerClock final : public TimerClock {
 public:
  SteadyTime now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  std::shared_ptr<TimerToken> schedule(SteadyTime at, asio::any_io_executor ex, std::function<void()> fn) override {
    auto entry = std::make_shared<Entry>();
    entry->ex = std::move(ex);
    entry->fn = std::move(fn);
    std::lock_guard lock(mu_);
    timers_.emplace(std::make_pair(at, seq_++), entry);
    return entry;
  }

  // Drops pending timers; their callbacks may hold channels that refer back
  // to this clock.
  void clear() {
    std::multimap<std::pair<SteadyTime, uint64_t>, std::shared_ptr<Entry>> gone;
    {
      std::lock_guard lock(mu_);
      gone.swap(timers_);
    }
  }

  // Advances by `d`, firing every timer due on the way in time order.
  void run_for(asio::io_context& ctx, Duration d) {
    const SteadyTime end = now() + d;
    for (;;) {
      ctx.restart();
      ctx.poll();
      std::shared_ptr<Entry> next;
      {
        std::lock_guard lock(mu_);
        if (timers_.empty() || timers_.begin()->first.first > end) break;
        now_ = std::max(now_, timers_.begin()->first.first);
        next = timers_.begin()->second;
        timers_.erase(timers_.begin());
      }
      if (!next->cancelled) asio::post(next->ex, next->fn);
    }
    {
      std::lock_guard lock(mu_);
      now_ = end;
    }
    ctx.restart();
    ctx.poll();
  }

 private:
  struct Entry : TimerToken {
    asio::any_io_executor ex;
    std::function<void()> fn;
    std::atomic<bool> cancelled{false};
    void cancel() override { cancelled = true; }
  };

  mutable std::mutex mu_;
  SteadyTime now_{std::chrono::hours(1000)};
  uint64_t seq_ = 0;
  std::multimap<std::pair<SteadyTime, uint64_t>, std::shared_ptr<Entry>> timers_;
};

}  // namespace kcp_sys::testing
