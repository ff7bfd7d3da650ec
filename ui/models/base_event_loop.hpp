// Typed session events answered one at a time (the overwrite questions of a
// file transfer arrive in bursts): a 100 ms tick takes the whole queue as one
// batch and consumes it strictly in order, each event's callback finishing
// (calling its `done`) before the next starts; the tick is stopped while a
// batch runs, so batches never overlap. Subclasses give the callbacks and
// may override the hooks, each of which also finishes through `done`.
// Threading: the window's GUI thread; time comes from the engine's UiClock.
#pragma once

#include <deque>
#include <functional>
#include <memory>

#include "ui/common/ui_clock.hpp"

namespace veltrano::ui {

inline constexpr int kBaseEventLoopTickMs = 100;

template <class T, class D>
class BaseEventLoop {
 public:
  using Done = std::function<void()>;
  using Callback = std::function<void(const D& data, Done done)>;
  struct Event {
    T type;
    D data;
  };

  explicit BaseEventLoop(UiClock& clock) : clock_(clock), alive_(std::make_shared<bool>(true)) {}
  virtual ~BaseEventLoop() { *alive_ = false; }
  BaseEventLoop(const BaseEventLoop&) = delete;
  BaseEventLoop& operator=(const BaseEventLoop&) = delete;

  void pushEvent(Event e) { events_.push_back(std::move(e)); }
  void onReady() { startTimer(); }
  void close() { timer_.reset(); }
  std::size_t pending() const { return events_.size(); }

 protected:
  // The callback of a type; none drops the event.
  virtual Callback findCallback(const T& type) = 0;
  virtual void onEventsStartConsuming(Done done) { done(); }
  virtual void onPreConsume(const Event&, Done done) { done(); }
  virtual void onPostConsume(const Event&, Done done) { done(); }
  virtual void onEventsClear(Done done) { done(); }

 private:
  void startTimer() {
    timer_ = std::make_unique<PeriodicTimer>(clock_);
    timer_->start(kBaseEventLoopTickMs, [this] { handleTimer(); });
  }
  void handleTimer() {
    if (events_.empty()) return;
    timer_.reset();  // a tick may drop its own timer (it runs on a copy)
    onEventsStartConsuming([this, alive = alive_] {
      if (*alive) consumeNext();
    });
  }
  void consumeNext() {
    if (events_.empty()) {
      onEventsClear([this, alive = alive_] {
        if (*alive) startTimer();
      });
      return;
    }
    auto e = std::make_shared<Event>(std::move(events_.front()));
    events_.pop_front();
    auto alive = alive_;
    onPreConsume(*e, [this, e, alive] {
      if (!*alive) return;
      auto after = [this, e, alive] {
        if (!*alive) return;
        onPostConsume(*e, [this, alive] {
          if (*alive) consumeNext();
        });
      };
      if (Callback cb = findCallback(e->type)) {
        cb(e->data, after);
      } else {
        after();
      }
    });
  }

  UiClock& clock_;
  std::shared_ptr<bool> alive_;
  std::deque<Event> events_;
  std::unique_ptr<PeriodicTimer> timer_;
};

}  // namespace veltrano::ui
