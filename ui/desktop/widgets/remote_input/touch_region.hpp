// The touch region of a session picture: Qt's touch events over the image
// go to the gesture recognisers (one arena per region), and their callbacks
// become clicks, moves, wheel steps and pinches of the session's input.
// Touch is taken here and never synthesised into mouse events, so the
// pointer region serves the mouse alone.
//
// Lifecycle: made by the page, owned by the image widget. Timers run on the
// engine's UiClock. Threading: GUI thread only.
#pragma once

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <memory>
#include <optional>

#include "ui/models/input/cursor_mapping.hpp"
#include "ui/models/input/gestures.hpp"

class QWidget;

namespace veltrano::ui {

class InputModel;
class FfiModel;

class RawTouchGestureDetectorRegion final : public QObject {
  Q_OBJECT
 public:
  RawTouchGestureDetectorRegion(FfiModel& model, InputModel& input, QWidget* image, bool isCamera = false);
  ~RawTouchGestureDetectorRegion() override;

  // The touch points of one Qt touch event, as the recognisers get them.
  void feed(const TouchPoint& p);
  QPointF cursor() const { return cursor_; }
  // In touch mode a reserved rectangle of the view (the key help, where one
  // is shown) takes no cursor moves; the last move tells whether it was blocked.
  std::optional<QRectF> keyHelpRect;
  bool lastMoveBlocked() const { return lastBlocked_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  CursorCanvas canvas() const;
  bool isInRemoteRect(QPointF local) const;
  bool moveCursor(QPointF local);
  bool shouldBlock(QPointF local) const;
  void panCursor(QPointF delta);
  bool touchBased() const;
  void record(PointerKind k) { lastKind_ = k; }
  void wire();

  FfiModel& model_;
  InputModel& input_;
  bool isCamera_;
  GestureArena arena_;
  std::unique_ptr<TapGestureRecognizer> tap_;
  std::unique_ptr<DoubleTapGestureRecognizer> doubleTap_;
  std::unique_ptr<LongPressGestureRecognizer> longPress_;
  std::unique_ptr<HoldTapMoveGestureRecognizer> holdTapMove_;
  std::unique_ptr<DoubleFinerTapGestureRecognizer> twoFingerTap_;
  std::unique_ptr<CustomTouchGestureRecognizer> custom_;

  std::optional<PointerKind> lastKind_;
  QPointF cursor_, longPressPos_, twoFingerTapPos_, lastDownPos_;
  std::optional<QPointF> pendingTapDown_;
  qint64 longPressTime_ = 0;
  bool touchPanStarted_ = false, lastBlocked_ = false;
  double lastScale_ = 1.0, threeFingerAcc_ = 0;
};

}  // namespace veltrano::ui
