/*
 * Turns touch points on the picture into pointer moves, clicks, scrolls and pinch messages for the
 * peer. The event filter converts Qt's points and feed() passes each one to all the recognisers,
 * which share one arena and call the handlers set in wire(). Handlers pass state to each other
 * through members: the pending tap, the long press position and time, the pan flag and the last
 * blocked result. Absolute moves go through moveCursor() or panCursor(), both of which keep
 * `cursor_` in the peer's coordinates.
 */
#include "ui/desktop/widgets/remote_input/touch_region.hpp"

#include <algorithm>

#include <QEvent>
#include <QJsonDocument>
#include <QTouchEvent>
#include <QWidget>
#include <cmath>

#include "ui/common/ui_engine.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/input/input_model.hpp"

namespace veltrano::ui {

RawTouchGestureDetectorRegion::RawTouchGestureDetectorRegion(FfiModel& model, InputModel& input, QWidget* image,
                                                             bool isCamera)
    : QObject(image), model_(model), input_(input), isCamera_(isCamera) {
  UiClock& clock = *model.engine().clock;
  tap_ = std::make_unique<TapGestureRecognizer>(arena_, clock);
  doubleTap_ = std::make_unique<DoubleTapGestureRecognizer>(arena_, clock);
  longPress_ = std::make_unique<LongPressGestureRecognizer>(arena_, clock);
  holdTapMove_ = std::make_unique<HoldTapMoveGestureRecognizer>(arena_, clock);
  twoFingerTap_ = std::make_unique<DoubleFinerTapGestureRecognizer>(arena_, clock);
  custom_ = std::make_unique<CustomTouchGestureRecognizer>(arena_, clock);
  // The handlers are set before the filter is installed, so no event meets a recogniser without
  // them.
  wire();
  if (image) {
    // Without this attribute Qt does not deliver touch events to the widget.
    image->setAttribute(Qt::WA_AcceptTouchEvents);
    image->installEventFilter(this);
  }
}

RawTouchGestureDetectorRegion::~RawTouchGestureDetectorRegion() = default;

CursorCanvas RawTouchGestureDetectorRegion::canvas() const {
  const CanvasSnapshot s = input_.canvas ? input_.canvas() : CanvasSnapshot{};
  CursorCanvas c;
  c.offset = {s.x, s.y};
  c.scale = s.scale;
  c.size = s.size;
  if (model_.rect) c.origin = model_.rect->topLeft();
  // With no canvas size reported, the scaled picture stands in for it: a 1920 x 1080 display at
  // scale 0.5 gives 960 x 540.
  if (c.size.isEmpty() && model_.rect) c.size = model_.rect->size() * c.scale;
  return c;
}

bool RawTouchGestureDetectorRegion::isInRemoteRect(QPointF local) const {
  return remotePosInRect(canvas(), local, model_.rect).has_value();
}

bool RawTouchGestureDetectorRegion::shouldBlock(QPointF local) const {
  // Applies only in touch mode and while a key help rectangle is set. Its edges count as inside.
  return model_.touchMode && keyHelpRect && local.x() >= keyHelpRect->left() && local.x() <= keyHelpRect->right() &&
         local.y() >= keyHelpRect->top() && local.y() <= keyHelpRect->bottom();
}

// Moves the peer's pointer to a point of the view. False means the point was under the key help or
// off the picture and nothing was sent; callers then leave out the click. The blocked result is
// kept because onDoubleTap has to know how its earlier down went.
bool RawTouchGestureDetectorRegion::moveCursor(QPointF local) {
  lastBlocked_ = shouldBlock(local);
  if (lastBlocked_) return false;
  const auto p = remotePosInRect(canvas(), local, model_.rect);
  if (!p) return false;
  cursor_ = *p;
  input_.moveMouse(p->x(), p->y());
  return true;
}

bool RawTouchGestureDetectorRegion::touchBased() const {
  // False until a first kind has been recorded.
  return lastKind_ && (*lastKind_ == PointerKind::touch || *lastKind_ == PointerKind::stylus);
}

void RawTouchGestureDetectorRegion::wire() {
  // Evaluated at each gesture, so the handlers follow the platform currently known for the peer.
  const auto android = [this] { return model_.pi.platform == "Android"; };
  tap_->onTapDown = [this](const GestureDetails& d) {
    record(d.kind);
    if (!touchBased()) return;
    lastDownPos_ = d.local;
    // Nothing is sent yet, since the touch may still become a pan or a pinch. The tap's release or
    // the pan's start takes this point, and a pinch drops it.
    pendingTapDown_ = d.local;
  };
  doubleTap_->onDoubleTapDown = [this](const GestureDetails& d) {
    record(d.kind);
    if (!touchBased()) return;
    lastDownPos_ = d.local;
    moveCursor(d.local);
  };
  doubleTap_->onDoubleTap = [this](const GestureDetails&) {
    if (!touchBased()) return;
    if (model_.touchMode && lastBlocked_) return;
    if (!isInRemoteRect(lastDownPos_)) return;
    input_.tap("left");
    input_.tap("left");
  };
  tap_->onTapUp = [this](const GestureDetails& d) {
    record(d.kind);
    if (!touchBased()) return;
    // Taken before the early return, so a tap that ends off the picture does not leave its point
    // for the next gesture.
    const auto pending = std::exchange(pendingTapDown_, std::nullopt);
    if (!moveCursor(d.local)) return;
    // The press is sent just before its release, once the pointer is in place. It is left out
    // while a pan is running, as the pan has pressed the button itself.
    if (pending && !touchPanStarted_) input_.tapDown("left");
    input_.tapUp("left");
  };
  longPress_->onLongPressDown = [this, android](const GestureDetails& d) {
    record(d.kind);
    if (!touchBased()) return;
    lastDownPos_ = longPressPos_ = d.local;
    if (!isInRemoteRect(d.local)) return;
    longPressTime_ = model_.engine().clock->nowMs();
    // For an Android peer the left button goes down at once and stays down until onLongPressUp,
    // which makes it a real long press there. Other peers get a right click from onLongPress
    // instead.
    if (android() && moveCursor(d.local)) input_.tapDown("left");
  };
  longPress_->onLongPress = [this, android](const GestureDetails& d) {
    record(d.kind);
    if (!touchBased() || android()) return;
    if (moveCursor(longPressPos_)) input_.tap("right");
  };
  longPress_->onLongPressUp = [this](const GestureDetails& d) {
    record(d.kind);
    if (touchBased()) input_.tapUp("left");
  };
  longPress_->onLongPressMoveUpdate = [this, android](const GestureDetails& d) {
    if (touchBased() && android() && isInRemoteRect(d.local)) moveCursor(d.local);
  };
  // Hold-drag gestures produce no input here; the kind is kept for the handlers after it.
  holdTapMove_->onHoldDragStart = [this](const GestureDetails& d) { record(d.kind); };
  holdTapMove_->onHoldDragUpdate = [](const GestureDetails&) {};
  holdTapMove_->onHoldDragEnd = [](const GestureDetails&) {};
  twoFingerTap_->onDoubleFinerTapDown = [this](const GestureDetails& d) {
    record(d.kind);
    if (touchBased()) twoFingerTapPos_ = d.local;
  };
  twoFingerTap_->onDoubleFinerTap = [this](const GestureDetails& d) {
    record(d.kind);
    // The pointer is not moved: the position only decides whether the tap was on the picture, and
    // the click lands where the pointer already is.
    if (touchBased() && isInRemoteRect(twoFingerTapPos_)) input_.tap("right");
  };
  custom_->onOneFingerPanStart = [this](const GestureDetails& d) {
    record(d.kind);
    // The touch became a pan, so the pointer first goes to where the finger landed.
    if (auto pending = std::exchange(pendingTapDown_, std::nullopt)) moveCursor(*pending);
    if (!touchBased() || shouldBlock(d.local) || !isInRemoteRect(d.local)) return;
    touchPanStarted_ = true;
    // If the finger went down less than a long press ago, the drag has to begin at that point. The
    // order matters: move there, press, then move to the present position, so the peer drags what
    // was under the finger at first.
    if (model_.engine().clock->nowMs() - longPressTime_ < kLongPressMs) moveCursor(longPressPos_);
    if (!input_.relativeMouseMode()) input_.tapDown("left");
    moveCursor(d.local);
  };
  custom_->onOneFingerPanUpdate = [this](const GestureDetails& d) {
    if (!touchBased() || !touchPanStarted_ || shouldBlock(d.local)) return;
    // Relative mode sends the finger's raw movement and, as at the start and end of the pan, no
    // button.
    if (input_.relativeMouseMode()) {
      input_.sendMobileRelativeMouseMove(d.delta.x(), d.delta.y());
    } else {
      panCursor(d.delta);
    }
  };
  custom_->onOneFingerPanEnd = [this](const GestureDetails&) {
    if (!touchBased()) return;
    touchPanStarted_ = false;
    if (!input_.relativeMouseMode()) input_.tapUp("left");
  };
  custom_->onOneFingerPanCancel = [this] { touchPanStarted_ = false; };
  custom_->onTwoFingerScaleUpdate = [this](const GestureDetails& d) {
    if (!touchBased()) return;
    // Thousandths of scale since the last update: from 1.0 to 1.25 sends 250, then back to 1.125
    // sends -125. Zero steps are not sent, because 0 is the value that onTwoFingerScaleEnd sends.
    const int steps = static_cast<int>(std::trunc((d.scale - lastScale_) * 1000));
    lastScale_ = d.scale;
    if (steps == 0 || isCamera_) return;
    const QJsonObject m{{"k", "touch"}, {"v", QJsonObject{{"t", "scale"}, {"v", steps}}}};
    model_.calls().sendPointer(QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact)));
  };
  custom_->onTwoFingerScaleStart = [this](const GestureDetails&) {
    pendingTapDown_.reset();
    // Each pinch counts from scale 1, as the recogniser's scale does.
    lastScale_ = 1.0;
  };
  custom_->onTwoFingerScaleEnd = [this](const GestureDetails&) {
    if (!touchBased() || isCamera_) return;
    const QJsonObject m{{"k", "touch"}, {"v", QJsonObject{{"t", "scale"}, {"v", 0}}}};
    model_.calls().sendPointer(QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact)));
    // The first finger of a pinch may already have pressed the left button, as a long press does
    // for an Android peer.
    input_.tapUp("left");
  };
  custom_->onThreeFingerVerticalDragUpdate = [this, android](const GestureDetails& d) {
    if (!touchBased() || android()) return;
    // A quarter of the movement is summed until it passes 1 either way. Three moves of 2 pixels
    // give 0.5, 1.0 and 1.5: the third sends one scroll step, and the sum starts again at 0.
    threeFingerAcc_ += d.delta.y() / 4;
    if (threeFingerAcc_ > 1) {
      input_.scroll(1);
      threeFingerAcc_ = 0;
    } else if (threeFingerAcc_ < -1) {
      input_.scroll(-1);
      threeFingerAcc_ = 0;
    }
  };
}

// The cursor follows the finger: clamped into the shown display, then into
// the visible part of it; a point beside both ranges of either is ignored.
void RawTouchGestureDetectorRegion::panCursor(QPointF delta) {
  if (!model_.rect) return;
  const CursorCanvas c = canvas();
  // Finger movement is in view pixels and the cursor in the peer's, so at scale 0.5 a move of 10
  // counts as 20. A scale of 0 or less is taken as 1 to avoid the division.
  const double k = c.scale > 0 ? c.scale : 1.0;
  const auto clampInto = [](const QRectF& r, QPointF p) -> std::optional<QPointF> {
    const bool inX = p.x() >= r.left() && p.x() <= r.right(), inY = p.y() >= r.top() && p.y() <= r.bottom();
    // In a 1920 x 1080 display at the origin, (1930, 500) is clamped to (1920, 500), so the cursor
    // slides along the edge, but (1930, 1090) is outside both ranges and is dropped.
    if (!inX && !inY) return std::nullopt;
    return QPointF(std::clamp(p.x(), r.left(), r.right()), std::clamp(p.y(), r.top(), r.bottom()));
  };
  auto p = clampInto(*model_.rect, cursor_ + delta / k);
  if (p) p = clampInto(visibleRemoteRect(c), *p);
  if (!p) return;
  cursor_ = *p;
  input_.moveMouse(p->x(), p->y());
}

void RawTouchGestureDetectorRegion::feed(const TouchPoint& p) {
  // The kind is recorded before the recognisers run, as their handlers ask touchBased() first.
  if (p.phase == TouchPhase::down) record(p.kind);
  for (TouchRecognizer* r : std::initializer_list<TouchRecognizer*>{tap_.get(), doubleTap_.get(), longPress_.get(),
                                                                     holdTapMove_.get(), twoFingerTap_.get(),
                                                                     custom_.get()})
    r->handle(p);
  // The arena is closed or swept only after all six recognisers have seen the point, so each has
  // had its chance to join or to claim it. Moves and cancels leave the arena to the recognisers.
  if (p.phase == TouchPhase::down) arena_.close(p.pointer);
  if (p.phase == TouchPhase::up) arena_.sweep(p.pointer);
}

bool RawTouchGestureDetectorRegion::eventFilter(QObject* watched, QEvent* e) {
  switch (e->type()) {
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel: {
      auto* t = static_cast<QTouchEvent*>(e);
      const bool stylus = t->pointingDevice() && t->pointingDevice()->type() == QInputDevice::DeviceType::Stylus;
      for (const QEventPoint& pt : t->points()) {
        TouchPoint p;
        p.pointer = pt.id();
        p.kind = stylus ? PointerKind::stylus : PointerKind::touch;
        p.global = pt.globalPosition();
        // Local positions are the picture view's, where the canvas offset counts from.
        const auto* w = qobject_cast<QWidget*>(watched);
        p.local = w && w->parentWidget() ? QPointF(w->mapTo(w->parentWidget(), pt.position())) : pt.position();
        p.delta = pt.position() - pt.lastPosition();
        // A cancel ends every point of the event, whatever state the point itself reports.
        if (e->type() == QEvent::TouchCancel) {
          p.phase = TouchPhase::cancel;
        } else if (pt.state() == QEventPoint::Pressed) {
          p.phase = TouchPhase::down;
        } else if (pt.state() == QEventPoint::Released) {
          p.phase = TouchPhase::up;
        } else if (pt.state() == QEventPoint::Updated) {
          p.phase = TouchPhase::move;
        } else {
          continue;  // a point that stood still
        }
        feed(p);
      }
      // Qt turns touches that are left unaccepted into mouse events, which would reach the pointer
      // region as a second input.
      e->accept();
      return true;
    }
    default: return false;
  }
}

}  // namespace veltrano::ui
