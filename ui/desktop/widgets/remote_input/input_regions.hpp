// The input regions of a session picture: where Qt's events stop and the
// plain structs of the input models begin. RawKeyFilter takes the keys of
// the focused image surface (every key is handled, none travels further up);
// RawPointerMouseRegion and CameraRawPointerMouseRegion watch the painted
// image's mouse, wheel and trackpad events; RawTouchGestureDetectorRegion
// (touch_region.hpp) its touch events. The pointer regions are event filters
// on the image widget, so the touch and pointer regions see every event of
// it, as the page stacks them.
//
// Lifecycle: made by the page with the session's InputModel; owned by the
// widget they wrap. Threading: GUI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QWidget>
#include <functional>
#include <memory>

#include "ui/models/input/input_model.hpp"
#include "ui/models/input/local_keyboard.hpp"

class QKeyEvent;

namespace veltrano::ui {

KeyInput keyInputOf(InputModel& input, const QKeyEvent& e, qint64 timeMs);

// A key event for the session: the held set follows it and the model gets
// it; true for the key events, which are then handled.
bool handleRawKeyEvent(InputModel& input, QSet<quint32>* pressed, QEvent* e);

// The same key handling as an event filter on a widget that already holds
// the page's focus (the remote page's image surface).
class RawKeyFilter final : public QObject {
  Q_OBJECT
 public:
  RawKeyFilter(InputModel& input, std::shared_ptr<QSet<quint32>> pressed, QWidget* target);

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  InputModel& input_;
  std::shared_ptr<QSet<quint32>> pressed_;
};

class RawPointerMouseRegion final : public QObject {
  Q_OBJECT
 public:
  RawPointerMouseRegion(InputModel& input, QWidget* image);
  std::function<void(QPointF)> onEnter, onExit;
  std::function<void()> onPointerDown;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  InputModel& input_;
  QPointer<QWidget> image_;
  double pinchScale_ = 1.0;
};

// Over a camera image: hover only moves the local canvas; nothing reaches the peer.
class CameraRawPointerMouseRegion final : public QObject {
  Q_OBJECT
 public:
  CameraRawPointerMouseRegion(InputModel& input, QWidget* image);
  std::function<void(QPointF)> onEnter, onExit;
  std::function<void()> onPointerDown;

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  InputModel& input_;
};

}  // namespace veltrano::ui
