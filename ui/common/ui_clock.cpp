#include "ui/common/ui_clock.hpp"

#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <map>

namespace veltrano::ui {
namespace {

class SystemUiClock final : public UiClock {
 public:
  qint64 nowMs() const override { return QDateTime::currentMSecsSinceEpoch(); }
  TimerId after(int ms, std::function<void()> fn) override {
    const TimerId id = ++next_;
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, [this, id, fn = std::move(fn)] {
      cancel(id);
      fn();
    });
    timers_[id] = timer;
    timer->start(ms);
    return id;
  }
  void cancel(TimerId id) override {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
  }

 private:
  TimerId next_ = 0;
  std::map<TimerId, QTimer*> timers_;
};

}  // namespace

UiClock& systemUiClock() {
  static SystemUiClock clock;
  return clock;
}

void PeriodicTimer::start(int ms, std::function<void()> tick) {
  stop();
  ms_ = ms;
  tick_ = std::move(tick);
  arm();
}

void PeriodicTimer::arm() {
  id_ = clock_.after(ms_, [this] {
    id_ = 0;
    arm();  // re-armed first, so a tick may stop the timer
    auto tick = tick_;
    tick();
  });
}

void PeriodicTimer::stop() {
  if (id_ != 0) clock_.cancel(id_);
  id_ = 0;
}

}  // namespace veltrano::ui
