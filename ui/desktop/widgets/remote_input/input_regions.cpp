/*
 * Turns Qt key, mouse, wheel and trackpad events on the picture into the input model's structs and
 * hands them over. Keys go through handleRawKeyEvent(), which keeps a set of held usages beside
 * the model; pointer events go through pointerOf(), which gives each one a position in the image
 * widget, in its parent view and on the screen. Handled events return true and stop at the filter,
 * while enter and leave return false, so the widget still gets them. The camera region is a
 * reduced form that passes on hover positions.
 */
#include "ui/desktop/widgets/remote_input/input_regions.hpp"

#include <QDateTime>
#include <QDebug>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QWheelEvent>

namespace veltrano::ui {

KeyInput keyInputOf(InputModel& input, const QKeyEvent& e, qint64 timeMs) {
  KeyInput k;
  // Release is tested before auto-repeat, so a release that carries the repeat flag is still `up`;
  // only presses become `repeat`.
  k.kind = e.type() == QEvent::KeyRelease ? KeyEventKind::up
           : e.isAutoRepeat()             ? KeyEventKind::repeat
                                          : KeyEventKind::down;
  k.usage = hidUsageOfXKeycode(input, e.nativeScanCode());
  k.text = e.type() == QEvent::KeyRelease ? QString() : e.text();
  k.timeMs = timeMs;
  return k;
}

bool handleRawKeyEvent(InputModel& input, QSet<quint32>* pressed, QEvent* e) {
  switch (e->type()) {
    // Accepting the override makes Qt deliver the same key as a KeyPress afterwards, and that one
    // is sent by the case below. Sending it here too would give the model the key twice.
    case QEvent::ShortcutOverride:
      e->accept();  // the page's keys are the peer's, not the window's shortcuts
      return true;
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      const auto* k = static_cast<QKeyEvent*>(e);
      const KeyInput in = keyInputOf(input, *k, QDateTime::currentMSecsSinceEpoch());
      // A usage of 0 is kept out of the held set, but the event still goes to the model. A repeat
      // inserts a usage already present, which leaves the set unchanged.
      if (pressed && in.usage) {
        if (in.isUp()) {
          pressed->remove(in.usage);
        } else {
          pressed->insert(in.usage);
        }
      }
      input.handleKeyEvent(in);
      e->accept();
      return true;
    }
    default: return false;
  }
}

RawKeyFilter::RawKeyFilter(InputModel& input, std::shared_ptr<QSet<quint32>> pressed, QWidget* target)
    : QObject(target), input_(input), pressed_(std::move(pressed)) {
  target->installEventFilter(this);
}

bool RawKeyFilter::eventFilter(QObject*, QEvent* e) {
  // Releases go to another widget once the focus is gone, so keys still in the set would look held
  // for good. The event then passes through unhandled and Qt's own focus handling goes on.
  if (e->type() == QEvent::FocusOut && pressed_) pressed_->clear();
  return handleRawKeyEvent(input_, pressed_.get(), e);
}

namespace {

// Positions in the picture view: the image widget may sit anywhere in it.
QPointF inView(const QWidget* image, QPointF p) {
  // With the image at (40, 0) in its view, a point (10, 5) on the image becomes (50, 5). Without
  // an image or a parent the point is returned unchanged.
  const QWidget* view = image ? image->parentWidget() : nullptr;
  return view ? QPointF(image->mapTo(view, p)) : p;
}

PointerInput pointerOf(const QSinglePointEvent& e, const QWidget* image) {
  PointerInput p;
  // An event without a device counts as a mouse.
  const auto type = e.pointingDevice() ? e.pointingDevice()->type() : QInputDevice::DeviceType::Mouse;
  p.kind = type == QInputDevice::DeviceType::TouchScreen ? PointerKind::touch
           : type == QInputDevice::DeviceType::Stylus    ? PointerKind::stylus
           : type == QInputDevice::DeviceType::TouchPad  ? PointerKind::trackpad
                                                         : PointerKind::mouse;
  // Touch synthesised into mouse events belongs to the touch region.
  if (const auto* m = dynamic_cast<const QMouseEvent*>(&e); m && m->source() != Qt::MouseEventNotSynthesized)
    p.kind = PointerKind::touch;
  // Keeps the low five of Qt's button bits: left 1, right 2, middle 4, back 8, forward 16. Left
  // and right held together give 3.
  p.buttons = static_cast<int>(e.buttons().toInt()) & 0x1F;
  p.local = e.position();
  p.pos = inView(image, e.position());
  p.global = e.globalPosition();
  return p;
}

}  // namespace

RawPointerMouseRegion::RawPointerMouseRegion(InputModel& input, QWidget* image)
    : QObject(image), input_(input), image_(image) {
  // Without tracking Qt reports moves only while a button is held, and the hover branch below
  // would not run.
  image->setMouseTracking(true);
  image->installEventFilter(this);
}

bool RawPointerMouseRegion::eventFilter(QObject*, QEvent* e) {
  switch (e->type()) {
    case QEvent::MouseButtonPress:
    // Qt sends the second press of a double click as this event instead of a press, so it has to
    // count as one; otherwise the model would get two releases for one press.
    case QEvent::MouseButtonDblClick:
      if (onPointerDown) onPointerDown();
      input_.onPointDownImage(pointerOf(*static_cast<QMouseEvent*>(e), image_));
      return true;
    case QEvent::MouseButtonRelease:
      input_.onPointUpImage(pointerOf(*static_cast<QMouseEvent*>(e), image_));
      return true;
    case QEvent::MouseMove: {
      const PointerInput p = pointerOf(*static_cast<QMouseEvent*>(e), image_);
      if (p.buttons) {
        input_.onPointMoveImage(p);
      } else {
        input_.onPointHoverImage(p);
      }
      return true;
    }
    case QEvent::Wheel: {
      const auto* w = static_cast<QWheelEvent*>(e);
      PointerInput p = pointerOf(*w, image_);
      // No phase means a plain wheel: an angle delta of (0, 120) goes out as (0, -120). Events
      // with a phase come from a trackpad and become a pan with start, updates and end, measured
      // in pixels.
      if (w->phase() == Qt::NoScrollPhase) {
        p.delta = -QPointF(w->angleDelta());  // the model's scroll delta points the other way
        input_.onPointerSignalImage(p);
      } else {
        p.kind = PointerKind::trackpad;
        p.delta = QPointF(w->pixelDelta());
        // The scale reached so far goes along unchanged, so scrolling does not read as a zoom.
        p.scale = pinchScale_;
        if (w->phase() == Qt::ScrollBegin) input_.onPointerPanZoomStart(p);
        if (w->phase() == Qt::ScrollUpdate || w->phase() == Qt::ScrollMomentum) input_.onPointerPanZoomUpdate(p);
        if (w->phase() == Qt::ScrollEnd) input_.onPointerPanZoomEnd(p);
      }
      return true;
    }
    case QEvent::NativeGesture: {
      const auto* g = static_cast<QNativeGestureEvent*>(e);
      PointerInput p = pointerOf(*g, image_);
      p.kind = PointerKind::trackpad;
      if (g->gestureType() == Qt::BeginNativeGesture) {
        pinchScale_ = 1.0;
        p.scale = 1.0;
        input_.onPointerPanZoomStart(p);
      } else if (g->gestureType() == Qt::ZoomNativeGesture) {
        // Each zoom event carries an increment: 0.1 and then 0.2 take the scale from 1.0 to 1.3.
        pinchScale_ += g->value();
        p.scale = pinchScale_;
        input_.onPointerPanZoomUpdate(p);
      } else if (g->gestureType() == Qt::EndNativeGesture) {
        p.scale = pinchScale_;
        input_.onPointerPanZoomEnd(p);
        pinchScale_ = 1.0;
      }
      return true;
    }
    case QEvent::Enter:
      if (onEnter) onEnter(static_cast<QEnterEvent*>(e)->position());
      return false;
    case QEvent::Leave:
      // A leave event has no position, so the pointer's is read from the screen; it may lie
      // outside the image.
      if (onExit) onExit(image_ ? QPointF(image_->mapFromGlobal(QCursor::pos())) : QPointF());
      return false;
    default: return false;
  }
}

CameraRawPointerMouseRegion::CameraRawPointerMouseRegion(InputModel& input, QWidget* image)
    : QObject(image), input_(input) {
  image->setMouseTracking(true);
  image->installEventFilter(this);
}

bool CameraRawPointerMouseRegion::eventFilter(QObject* watched, QEvent* e) {
  switch (e->type()) {
    case QEvent::MouseButtonPress:
      if (onPointerDown) onPointerDown();
      return true;
    case QEvent::MouseButtonRelease: return true;
    case QEvent::MouseMove: {
      const auto* m = static_cast<QMouseEvent*>(e);
      const QPointF at = inView(qobject_cast<QWidget*>(watched), m->position());
      // Moves with a button held are swallowed. A y above the view is raised to 0, so -3 becomes
      // 0; x is passed as it is.
      if (m->buttons() == Qt::NoButton) input_.handlePointerDevicePos("mouse", true, QString(), at.x(), std::max(0.0, at.y()));
      return true;
    }
    case QEvent::Enter:
      if (onEnter) onEnter(static_cast<QEnterEvent*>(e)->position());
      return false;
    case QEvent::Leave:
      if (onExit) {
        auto* w = qobject_cast<QWidget*>(watched);
        onExit(w ? QPointF(w->mapFromGlobal(QCursor::pos())) : QPointF());
      }
      return false;
    default: return false;
  }
}

}  // namespace veltrano::ui
