// The one-finger taps: a tap, a double tap and a long press.
#include "ui/models/input/gestures.hpp"

#include <utility>

namespace veltrano::ui {

// ---- tap ----

namespace {
GestureDetails detailsOf(const TouchPoint& p) {
  GestureDetails d;
  d.global = p.global;
  d.local = p.local;
  d.kind = p.kind;
  return d;
}
}  // namespace

void TapGestureRecognizer::handle(const TouchPoint& p) {
  if (p.phase == TouchPhase::down) {
    if (tracker_ && !won_) {  // a second finger: no tap of one
      arena_.resolve(tracker_->pointer, this, false);
      tracker_.reset();
      return;
    }
    if (!touchBased(p.kind) || tracker_ || p.buttons != kPrimaryButton) return;
    arena_.add(p.pointer, this);
    tracker_ = Tracker{p.pointer, p.global, p.buttons, clock_.nowMs()};
    down_ = p;
    lifted_ = won_ = false;
    if (onTapDown) onTapDown(detailsOf(p));
    return;
  }
  if (!tracker_ || tracker_->pointer != p.pointer) return;
  if (p.phase == TouchPhase::cancel || (p.phase == TouchPhase::move && !tracker_->within(p, kTapSlopPx))) {
    arena_.resolve(p.pointer, this, false);
    tracker_.reset();
    return;
  }
  if (p.phase != TouchPhase::up) return;
  lifted_ = true;
  up_ = p;
  if (won_) acceptGesture(p.pointer);
}

void TapGestureRecognizer::acceptGesture(int pointer) {
  if (!tracker_ || tracker_->pointer != pointer) return;
  won_ = true;
  if (!lifted_) return;
  tracker_.reset();
  if (onTapUp) onTapUp(detailsOf(up_));
}

void TapGestureRecognizer::rejectGesture(int pointer) {
  if (tracker_ && tracker_->pointer == pointer) tracker_.reset();
}

// ---- double tap ----

void DoubleTapGestureRecognizer::track(const TouchPoint& p) {
  stopTimer(timer_);
  arena_.add(p.pointer, this);
  current_ = Tracker{p.pointer, p.global, p.buttons, clock_.nowMs()};
}

void DoubleTapGestureRecognizer::handle(const TouchPoint& p) {
  if (p.phase == TouchPhase::down) {
    if (!touchBased(p.kind) || p.buttons != kPrimaryButton || !(onDoubleTapDown || onDoubleTap)) return;
    if (current_) {  // a second finger: no double tap
      reset();
      return;
    }
    if (first_) {
      if (!first_->within(p, kDoubleTapSlopPx)) return;
      if (clock_.nowMs() - firstUpMs_ < kTapMinMs) {
        reset();
        track(p);
        return;
      }
      track(p);
      secondDown_ = p;
      if (onDoubleTapDown) onDoubleTapDown(detailsOf(p));
      return;
    }
    track(p);
    return;
  }
  if (!current_ || current_->pointer != p.pointer) return;
  if (p.phase == TouchPhase::cancel || (p.phase == TouchPhase::move && !current_->within(p, kTapSlopPx))) {
    reset();
    return;
  }
  if (p.phase != TouchPhase::up) return;
  if (!first_) {
    first_ = current_;
    current_.reset();
    firstUpMs_ = clock_.nowMs();
    arena_.hold(first_->pointer, this);
    timer_ = clock_.after(kDoubleTapMs, [this] {
      timer_ = 0;
      reset();
    });
    return;
  }
  const Tracker a = *first_, b = *current_;
  first_.reset();
  current_.reset();
  arena_.resolve(a.pointer, this, true);
  arena_.resolve(b.pointer, this, true);
  arena_.release(a.pointer, this);
  GestureDetails d = detailsOf(secondDown_);
  if (onDoubleTap) onDoubleTap(d);
}

void DoubleTapGestureRecognizer::reset() {
  stopTimer(timer_);
  if (auto c = std::exchange(current_, std::nullopt)) arena_.resolve(c->pointer, this, false);
  if (auto f = std::exchange(first_, std::nullopt)) {
    arena_.resolve(f->pointer, this, false);
    arena_.release(f->pointer, this);
  }
}

void DoubleTapGestureRecognizer::rejectGesture(int pointer) {
  if ((first_ && first_->pointer == pointer) || (current_ && current_->pointer == pointer)) reset();
}

// ---- long press ----

void LongPressGestureRecognizer::handle(const TouchPoint& p) {
  if (p.phase == TouchPhase::down) {
    if (!touchBased(p.kind) || tracker_) return;
    arena_.add(p.pointer, this);
    tracker_ = Tracker{p.pointer, p.global, p.buttons, clock_.nowMs()};
    down_ = p;
    pressed_ = false;
    GestureDetails d;
    d.global = p.global;
    d.local = p.local;
    d.kind = p.kind;
    if (onLongPressDown) onLongPressDown(d);
    timer_ = clock_.after(kLongPressMs, [this] {
      timer_ = 0;
      if (!tracker_) return;
      pressed_ = true;
      const int pointer = tracker_->pointer;
      arena_.resolve(pointer, this, true);
      GestureDetails dd;
      dd.global = down_.global;
      dd.local = down_.local;
      dd.kind = down_.kind;
      if (onLongPress) onLongPress(dd);
    });
    return;
  }
  if (!tracker_ || tracker_->pointer != p.pointer) return;
  GestureDetails d;
  d.global = p.global;
  d.local = p.local;
  d.kind = p.kind;
  if (p.phase == TouchPhase::move) {
    if (pressed_) {
      if (onLongPressMoveUpdate) onLongPressMoveUpdate(d);
    } else if (!tracker_->within(p, kTapSlopPx)) {
      arena_.resolve(p.pointer, this, false);
    }
    return;
  }
  const bool wasPressed = pressed_;
  stopTimer(timer_);
  tracker_.reset();
  pressed_ = false;
  if (p.phase == TouchPhase::up && wasPressed && onLongPressUp) onLongPressUp(d);
  if (!wasPressed) arena_.resolve(p.pointer, this, false);
}

void LongPressGestureRecognizer::rejectGesture(int pointer) {
  if (!tracker_ || tracker_->pointer != pointer) return;
  stopTimer(timer_);
  tracker_.reset();
  pressed_ = false;
}

}  // namespace veltrano::ui
