/*
 * Follows touch pointers and turns them into gestures: a tap followed by a held or moving touch, a
 * two-finger tap, and one-, two- and three-finger movement. Each recognizer takes every touch
 * point through handle(), joins the arena of the pointers it accepts on their down, and keeps its
 * own map of them. The first two hold their arenas while a timer runs and then claim or give up
 * the pointers; the third never claims one and reports movement while the arena is still
 * undecided. Arena calls can come straight back as rejectGesture(), so the state a callback looks
 * at has to be settled before the call.
 */
#include "ui/models/input/gestures.hpp"

#include <QDebug>
#include <QLineF>
#include <algorithm>
#include <cmath>

namespace veltrano::ui {

// ---- base ----

TouchRecognizer::~TouchRecognizer() { arena_.removeMember(this); }

// Measures from the down point, not from the last position, so slow drift adds up and leaves the
// tolerance too.
bool TouchRecognizer::Tracker::within(const TouchPoint& p, double tol) const {
  return QLineF(initial, p.global).length() <= tol;
}

void TouchRecognizer::stopTimer(UiClock::TimerId& t) {
  // An id of 0 means that no timer runs. Timer callbacks therefore zero their id first, which
  // keeps a later stop from cancelling one that has fired.
  if (t) clock_.cancel(t);
  t = 0;
}

bool TouchRecognizer::touchBased(PointerKind k) { return k == PointerKind::touch || k == PointerKind::stylus; }

// ---- hold-tap-move ----

bool HoldTapMoveGestureRecognizer::allowed(const TouchPoint& p) const {
  if (!touchBased(p.kind)) return false;
  // With a first tap on record the button is not tested here; handle() compares it with that tap's
  // button.
  if (firstTap_) return true;
  return p.buttons == kPrimaryButton && (onHoldDragStart || onHoldDragUpdate || onHoldDragEnd);
}

void HoldTapMoveGestureRecognizer::handle(const TouchPoint& p) {
  if (p.phase == TouchPhase::down) {
    if (!allowed(p)) return;
    if (firstTap_) {
      // A touch more than 100 px away is ignored, and the first tap goes on waiting for its timer.
      if (QLineF(firstTap_->initial, p.global).length() > kDoubleTapSlopPx) return;
      // The 40 ms run from the first down, not from its lift. A touch that comes sooner or with
      // another button drops the old tap and is tracked below as a new first one.
      if (clock_.nowMs() - firstTap_->downMs < kTapMinMs || p.buttons != firstTap_->buttons) reset();
    }
    track(p);
  }
  // A down gets here too, right after track() stored it, which is how event() sees the second tap
  // begin.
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

// The tracker comes by value, since the branches below erase the map entry it was read from.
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
      // Applies to a started drag as well: moves within 18 px of the second down point are not
      // reported.
      if (t.within(p, kTapSlopPx)) break;
      if (firstTap_ && firstTap_->pointer == t.pointer) {
        reject(t);
      } else if (secondTap_ && secondTap_->pointer == t.pointer) {
        // Leaving the tolerance starts the drag at once, without waiting for the hold timer.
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
  // The first tap lives for 300 ms after its lift; without a second touch by then, reset() gives
  // its pointer up.
  if (!firstTapUpTimer_) firstTapUpTimer_ = clock_.after(kHoldTapMs, [this] {
    firstTapUpTimer_ = 0;
    reset();
  });
  // Holding keeps the sweep at the lift from deciding the arena. The tracker can go, because
  // firstTap_ keeps the position, button and time that the second touch is compared with.
  arena_.hold(t.pointer, this);
  trackers_.erase(t.pointer);
  firstTap_ = t;
}

void HoldTapMoveGestureRecognizer::registerSecondTap(const Tracker& t) {
  if (firstTap_) {
    stopTimer(firstTapUpTimer_);
    firstTap_.reset();  // its arena stays held: nobody reports the first touch as a tap
  }
  // A second touch that stays down for 300 ms starts the drag even if it never moves.
  if (!secondTapDownTimer_) secondTapDownTimer_ = clock_.after(kHoldTapMs, [this] {
    secondTapDownTimer_ = 0;
    resolve();
  });
  arena_.hold(t.pointer, this);
  secondTap_ = t;
}

void HoldTapMoveGestureRecognizer::resolve() {
  stopTimer(secondTapDownTimer_);
  // Accepting ends the arena, so the other recognizers are told to give this pointer up before
  // onHoldDragStart runs.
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
  // Each field is emptied before the arena is called, because resolve() can call rejectGesture(),
  // which reads these fields. The release after it lets a sweep that was put off go to the members
  // that remain.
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
    // The first finger opens a 300 ms window; each later down inside it reports
    // onDoubleFinerTapDown. A running window is not extended.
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
    // Each finger joins and holds its own arena, so a lift inside the window decides nothing until
    // timeoutCheck() has counted.
    arena_.add(p.pointer, this);
    trackers_[p.pointer] = Tracker{p.pointer, p.global, p.buttons, clock_.nowMs()};
    arena_.hold(p.pointer, this);
    return;
  }
  auto it = trackers_.find(p.pointer);
  if (it == trackers_.end()) return;
  if (p.phase == TouchPhase::up) {
    // A lift is only noted here. The count is judged when the window ends, so the tap is reported
    // then and not at the second lift.
    lifted_.insert(p.pointer);
  } else if (p.phase == TouchPhase::cancel || !it->second.within(p, kTapSlopPx)) {
    reject(p.pointer);
  }
}

void DoubleFinerTapGestureRecognizer::timeoutCheck() {
  started_ = false;
  // Exactly two lifts make the tap. Fingers down at 0 and 50 ms and both up by 200 ms give it at
  // 300 ms; one still down, or three lifted, gives nothing.
  if (lifted_.size() == 2) {
    GestureDetails d;
    d.kind = firstKind_;
    if (onDoubleFinerTap) onDoubleFinerTap(d);
    const auto ts = trackers_;
    for (const auto& [p, t] : ts) arena_.resolve(p, this, true);
  }
  // After a tap the claimed arenas are gone and these calls find nothing. Otherwise they withdraw
  // from the arenas and release them, so that waiting sweeps can run.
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
  // The map is emptied first, so a rejectGesture() from within resolve() finds no pointer and does
  // not reject again.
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

// The focal point is the mean of the fingers, and scale is their mean distance from it relative to
// the distance at the last restartSpan(). Two fingers 100 px apart have a span of 50; at 150 px it
// is 75 and scale is 1.5. A single finger has span 0, so its scale stays 1.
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

// Takes a new baseline whenever the set of fingers changes. The focal point jumps when a finger
// joins or leaves, and without this the jump would show up as a delta and a scale change in the
// next update.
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
    // Ends before the new point is stored, so the details still carry the old finger count.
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
    // A move that shifts neither the focal point nor the span does not start a gesture.
    if (!active_ && QLineF(d.focal, lastFocal_).length() == 0 && std::abs(d.scale - 1.0) < 1e-9) return;
    active_ = true;
    update(d);
    // Set after update(), so each delta covers one move only.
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
  // Drops whatever is pending, either a delayed start or the clearing of the state set up by
  // end(). That is why the state of the previous gesture is still known here when fingers change
  // without a pause.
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
      // Going down to one finger from a larger gesture waits 200 ms, so a pinch whose fingers lift
      // unevenly does not turn into a pan at once. Until the timer fires, the switch below keeps
      // updating the old state. The start then reports the details of the move that set the timer.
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
  // The state outlives the end by 200 ms so that update() can tell a follow-up from a fresh
  // gesture; a move within that time cancels this timer.
  debounce_ = clock_.after(kTouchDebounceMs, [this] {
    debounce_ = 0;
    state_ = GestureState::none;
  });
}

void CustomTouchGestureRecognizer::acceptGesture(int pointer) { won_.insert(pointer); }

void CustomTouchGestureRecognizer::rejectGesture(int pointer) {
  // A pointer that has already lifted has no entry, so losing its arena afterwards changes
  // nothing.
  if (!points_.erase(pointer)) return;
  restartSpan();
  active_ = false;
  // The pan may already have been reported when the arena goes to another member, so it is called
  // off with a cancel instead of an end.
  if (state_ == GestureState::oneFingerPan && onOneFingerPanCancel) onOneFingerPanCancel();
  state_ = GestureState::none;
}

}  // namespace veltrano::ui
