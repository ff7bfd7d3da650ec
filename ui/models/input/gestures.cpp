#include "ui/models/input/gestures.hpp"

#include <QDebug>
#include <QLineF>
#include <algorithm>
#include <cmath>

namespace veltrano::ui {

// ---- arena ----

void GestureArena::add(int pointer, GestureArenaMember* m) {
  auto& e = arenas_[pointer];
  if (std::find(e.members.begin(), e.members.end(), m) == e.members.end()) e.members.push_back(m);
}

void GestureArena::close(int pointer) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  it->second.open = false;
  tryLastMember(pointer);
}

void GestureArena::sweep(int pointer) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  if (!it->second.holders.empty()) {
    it->second.sweepPending = true;
    return;
  }
  decide(pointer, it->second.members.empty() ? nullptr : it->second.members.front());
}

void GestureArena::hold(int pointer, GestureArenaMember* m) {
  if (auto it = arenas_.find(pointer); it != arenas_.end()) it->second.holders.insert(m);
}

void GestureArena::release(int pointer, GestureArenaMember* m) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  it->second.holders.erase(m);
  if (it->second.holders.empty() && it->second.sweepPending) sweep(pointer);
}

void GestureArena::resolve(int pointer, GestureArenaMember* m, bool accept) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  auto& members = it->second.members;
  if (std::find(members.begin(), members.end(), m) == members.end()) return;
  if (accept) {
    decide(pointer, m);
    return;
  }
  members.erase(std::remove(members.begin(), members.end(), m), members.end());
  m->rejectGesture(pointer);
  tryLastMember(pointer);
}

void GestureArena::removeMember(GestureArenaMember* m) {
  for (auto& [p, e] : arenas_) {
    e.members.erase(std::remove(e.members.begin(), e.members.end(), m), e.members.end());
    e.holders.erase(m);
  }
}

void GestureArena::tryLastMember(int pointer) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end() || it->second.open) return;
  if (it->second.members.empty()) {
    arenas_.erase(it);
  } else if (it->second.members.size() == 1) {
    decide(pointer, it->second.members.front());
  }
}

void GestureArena::decide(int pointer, GestureArenaMember* winner) {
  auto it = arenas_.find(pointer);
  if (it == arenas_.end()) return;
  const auto members = it->second.members;
  arenas_.erase(it);  // decided before the callbacks, which may join new arenas
  for (auto* m : members) {
    if (m == winner) {
      m->acceptGesture(pointer);
    } else {
      m->rejectGesture(pointer);
    }
  }
}

// ---- base ----

TouchRecognizer::~TouchRecognizer() { arena_.removeMember(this); }

bool TouchRecognizer::Tracker::within(const TouchPoint& p, double tol) const {
  return QLineF(initial, p.global).length() <= tol;
}

void TouchRecognizer::stopTimer(UiClock::TimerId& t) {
  if (t) clock_.cancel(t);
  t = 0;
}

namespace {
bool touchBased(PointerKind k) { return k == PointerKind::touch || k == PointerKind::stylus; }
}  // namespace

// ---- hold-tap-move ----

bool HoldTapMoveGestureRecognizer::allowed(const TouchPoint& p) const {
  if (!touchBased(p.kind)) return false;
  if (firstTap_) return true;
  return p.buttons == kPrimaryButton && (onHoldDragStart || onHoldDragUpdate || onHoldDragEnd);
}

void HoldTapMoveGestureRecognizer::handle(const TouchPoint& p) {
  if (p.phase == TouchPhase::down) {
    if (!allowed(p)) return;
    if (firstTap_) {
      if (QLineF(firstTap_->initial, p.global).length() > kDoubleTapSlopPx) return;
      if (clock_.nowMs() - firstTap_->downMs < kTapMinMs || p.buttons != firstTap_->buttons) reset();
    }
    track(p);
  }
  auto it = trackers_.find(p.pointer);
  if (it != trackers_.end()) event(it->second, p);
}

void HoldTapMoveGestureRecognizer::track(const TouchPoint& p) {
  stopTimer(firstTapUpTimer_);
  stopTimer(secondTapDownTimer_);
  arena_.add(p.pointer, this);
  trackers_[p.pointer] = Tracker{p.pointer, p.global, p.buttons, clock_.nowMs()};
  lastDownKind_ = p.kind;
}

void HoldTapMoveGestureRecognizer::event(Tracker t, const TouchPoint& p) {
  switch (p.phase) {
    case TouchPhase::up:
      if (!firstTap_ && !secondTap_) {
        registerFirstTap(t);
      } else if (!secondTap_) {
        reject(t);
      } else if (secondTap_->pointer == t.pointer) {
        if (onHoldDragEnd) onHoldDragEnd({});
        // The hold timer goes with the touch it waits for: no start after the end.
        stopTimer(secondTapDownTimer_);
        arena_.release(t.pointer, this);
        trackers_.erase(t.pointer);
        secondTap_.reset();
        started_ = false;
      }
      break;
    case TouchPhase::down:
      if (firstTap_ && !secondTap_) registerSecondTap(t);
      break;
    case TouchPhase::move:
      if (t.within(p, kTapSlopPx)) break;
      if (firstTap_ && firstTap_->pointer == t.pointer) {
        reject(t);
      } else if (secondTap_ && secondTap_->pointer == t.pointer) {
        if (!started_) resolve();
        if (onHoldDragUpdate) {
          GestureDetails d;
          d.global = p.global;
          d.local = p.local;
          d.delta = p.delta;
          onHoldDragUpdate(d);
        }
      }
      break;
    case TouchPhase::cancel:
      reject(t);
      break;
  }
}

void HoldTapMoveGestureRecognizer::registerFirstTap(const Tracker& t) {
  if (!firstTapUpTimer_) firstTapUpTimer_ = clock_.after(kHoldTapMs, [this] {
    firstTapUpTimer_ = 0;
    reset();
  });
  arena_.hold(t.pointer, this);
  trackers_.erase(t.pointer);
  firstTap_ = t;
}

void HoldTapMoveGestureRecognizer::registerSecondTap(const Tracker& t) {
  if (firstTap_) {
    stopTimer(firstTapUpTimer_);
    firstTap_.reset();  // its arena stays held: nobody reports the first touch as a tap
  }
  if (!secondTapDownTimer_) secondTapDownTimer_ = clock_.after(kHoldTapMs, [this] {
    secondTapDownTimer_ = 0;
    resolve();
  });
  arena_.hold(t.pointer, this);
  secondTap_ = t;
}

void HoldTapMoveGestureRecognizer::resolve() {
  stopTimer(secondTapDownTimer_);
  if (secondTap_) arena_.resolve(secondTap_->pointer, this, true);
  started_ = true;
  GestureDetails d;
  d.kind = lastDownKind_;
  if (onHoldDragStart) onHoldDragStart(d);
}

void HoldTapMoveGestureRecognizer::reject(const Tracker& t) {
  started_ = false;
  trackers_.erase(t.pointer);
  arena_.resolve(t.pointer, this, false);
  reset();
}

void HoldTapMoveGestureRecognizer::reset() {
  started_ = false;
  stopTimer(firstTapUpTimer_);
  stopTimer(secondTapDownTimer_);
  if (auto f = std::exchange(firstTap_, std::nullopt)) {
    arena_.resolve(f->pointer, this, false);
    arena_.release(f->pointer, this);
  }
  if (auto s = std::exchange(secondTap_, std::nullopt)) {
    arena_.resolve(s->pointer, this, false);
    arena_.release(s->pointer, this);
  }
  const auto left = std::exchange(trackers_, {});
  for (const auto& [p, t] : left) arena_.resolve(p, this, false);
}

void HoldTapMoveGestureRecognizer::rejectGesture(int pointer) {
  if (auto it = trackers_.find(pointer); it != trackers_.end()) {
    reject(it->second);
  } else if (firstTap_ && firstTap_->pointer == pointer) {
    reject(*firstTap_);
  }
}

// ---- two-finger tap ----

void DoubleFinerTapGestureRecognizer::handle(const TouchPoint& p) {
  if (p.phase == TouchPhase::down) {
    if (!touchBased(p.kind) || p.buttons != kPrimaryButton || !(onDoubleFinerTapDown || onDoubleFinerTap)) return;
    if (!started_) {
      started_ = true;
      firstKind_ = p.kind;
      if (!windowTimer_) windowTimer_ = clock_.after(kTwoFingerTapMs, [this] {
        windowTimer_ = 0;
        timeoutCheck();
      });
    } else if (onDoubleFinerTapDown) {
      GestureDetails d;
      d.global = p.global;
      d.local = p.local;
      d.kind = p.kind;
      onDoubleFinerTapDown(d);
    }
    arena_.add(p.pointer, this);
    trackers_[p.pointer] = Tracker{p.pointer, p.global, p.buttons, clock_.nowMs()};
    arena_.hold(p.pointer, this);
    return;
  }
  auto it = trackers_.find(p.pointer);
  if (it == trackers_.end()) return;
  if (p.phase == TouchPhase::up) {
    lifted_.insert(p.pointer);
  } else if (p.phase == TouchPhase::cancel || !it->second.within(p, kTapSlopPx)) {
    reject(p.pointer);
  }
}

void DoubleFinerTapGestureRecognizer::timeoutCheck() {
  started_ = false;
  if (lifted_.size() == 2) {
    GestureDetails d;
    d.kind = firstKind_;
    if (onDoubleFinerTap) onDoubleFinerTap(d);
    const auto ts = trackers_;
    for (const auto& [p, t] : ts) arena_.resolve(p, this, true);
  }
  reset();
  lifted_.clear();
}

void DoubleFinerTapGestureRecognizer::reject(int pointer) {
  // A finger another gesture took counts no more as one of the two.
  trackers_.erase(pointer);
  lifted_.erase(pointer);
  arena_.resolve(pointer, this, false);
  arena_.release(pointer, this);
}

void DoubleFinerTapGestureRecognizer::reset() {
  stopTimer(windowTimer_);
  const auto left = std::exchange(trackers_, {});
  for (const auto& [p, t] : left) {
    arena_.resolve(p, this, false);
    arena_.release(p, this);
  }
}

void DoubleFinerTapGestureRecognizer::rejectGesture(int pointer) {
  if (trackers_.count(pointer)) reject(pointer);
}

// ---- one, two and three fingers ----

CustomTouchGestureRecognizer::CustomTouchGestureRecognizer(GestureArena& arena, UiClock& clock)
    : TouchRecognizer(arena, clock) {
  qInfo().noquote() << "CustomTouchGestureRecognizer init";
}

GestureDetails CustomTouchGestureRecognizer::details() const {
  GestureDetails d;
  d.pointerCount = static_cast<int>(points_.size());
  QPointF g, l;
  for (const auto& [id, p] : points_) {
    g += p.global;
    l += p.local;
  }
  if (!points_.empty()) {
    g /= double(points_.size());
    l /= double(points_.size());
  }
  d.focal = d.global = g;
  d.localFocal = d.local = l;
  d.delta = g - lastFocal_;
  double span = 0;
  for (const auto& [id, p] : points_) span += QLineF(p.global, g).length();
  if (!points_.empty()) span /= double(points_.size());
  d.scale = initialSpan_ > 0 ? span / initialSpan_ : 1.0;
  if (!points_.empty()) d.kind = points_.begin()->second.kind;
  return d;
}

void CustomTouchGestureRecognizer::restartSpan() {
  const GestureDetails d = details();
  lastFocal_ = d.focal;
  double span = 0;
  for (const auto& [id, p] : points_) span += QLineF(p.global, d.focal).length();
  initialSpan_ = points_.empty() ? 0 : span / double(points_.size());
}

void CustomTouchGestureRecognizer::handle(const TouchPoint& p) {
  if (p.phase == TouchPhase::down) {
    if (!touchBased(p.kind)) return;
    arena_.add(p.pointer, this);
    if (active_) end(details());  // a change of the finger count ends the running gesture
    points_[p.pointer] = p;
    restartSpan();
    active_ = false;
    return;
  }
  auto it = points_.find(p.pointer);
  if (it == points_.end()) return;
  if (p.phase == TouchPhase::move) {
    it->second.global = p.global;
    it->second.local = p.local;
    const GestureDetails d = details();
    if (!active_ && QLineF(d.focal, lastFocal_).length() == 0 && std::abs(d.scale - 1.0) < 1e-9) return;
    active_ = true;
    update(d);
    lastFocal_ = d.focal;
    return;
  }
  // Up or cancel.
  if (active_) end(details());
  active_ = false;
  points_.erase(it);
  won_.erase(p.pointer);
  restartSpan();
}

void CustomTouchGestureRecognizer::update(const GestureDetails& d) {
  stopTimer(debounce_);
  const auto start = [this](GestureState s, const GestureDetails& dd, const char* line) {
    state_ = s;
    if (s == GestureState::oneFingerPan && onOneFingerPanStart) onOneFingerPanStart(dd);
    if (s == GestureState::twoFingerScale && onTwoFingerScaleStart) onTwoFingerScaleStart(dd);
    qInfo().noquote() << line;
  };
  if (d.pointerCount == 1 && state_ != GestureState::oneFingerPan) {
    if (state_ == GestureState::none) {
      start(GestureState::oneFingerPan, d, "start oneFingerPan");
    } else {
      debounce_ = clock_.after(kTouchDebounceMs, [this, d, start] {
        debounce_ = 0;
        start(GestureState::oneFingerPan, d, "debounce start oneFingerPan");
      });
    }
  } else if (d.pointerCount == 2 && state_ != GestureState::twoFingerScale) {
    if (state_ == GestureState::threeFingerVerticalDrag) {
      debounce_ = clock_.after(kTouchDebounceMs, [this, d, start] {
        debounce_ = 0;
        start(GestureState::twoFingerScale, d, "debounce start twoFingerScale");
      });
    } else {
      start(GestureState::twoFingerScale, d, "start twoFingerScale");
    }
  } else if (d.pointerCount == 3 && state_ != GestureState::threeFingerVerticalDrag) {
    state_ = GestureState::threeFingerVerticalDrag;
    qInfo().noquote() << "start threeFingerScale";
  }
  switch (state_) {
    case GestureState::none: break;
    case GestureState::oneFingerPan:
      if (onOneFingerPanUpdate) onOneFingerPanUpdate(d);
      break;
    case GestureState::twoFingerScale:
      if (onTwoFingerScaleUpdate) onTwoFingerScaleUpdate(d);
      break;
    case GestureState::threeFingerVerticalDrag:
      if (onThreeFingerVerticalDragUpdate) onThreeFingerVerticalDragUpdate(d);
      break;
  }
}

void CustomTouchGestureRecognizer::end(const GestureDetails& d) {
  qInfo().noquote() << "ScaleGestureRecognizer onEnd";
  stopTimer(debounce_);
  switch (state_) {
    case GestureState::twoFingerScale:
      qInfo().noquote() << "TwoFingerState.scale onEnd";
      if (onTwoFingerScaleEnd) onTwoFingerScaleEnd(d);
      break;
    case GestureState::oneFingerPan:
      qInfo().noquote() << "OneFingerState.pan onEnd";
      if (onOneFingerPanEnd) onOneFingerPanEnd(d);
      break;
    case GestureState::threeFingerVerticalDrag: qInfo().noquote() << "ThreeFingerState.vertical onEnd"; break;
    case GestureState::none: break;
  }
  debounce_ = clock_.after(kTouchDebounceMs, [this] {
    debounce_ = 0;
    state_ = GestureState::none;
  });
}

void CustomTouchGestureRecognizer::acceptGesture(int pointer) { won_.insert(pointer); }

void CustomTouchGestureRecognizer::rejectGesture(int pointer) {
  if (!points_.erase(pointer)) return;
  restartSpan();
  active_ = false;
  if (state_ == GestureState::oneFingerPan && onOneFingerPanCancel) onOneFingerPanCancel();
  state_ = GestureState::none;
}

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
