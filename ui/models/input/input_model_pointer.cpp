// InputModel: pointer, wheel, trackpad and fling.
#include <QPointer>
#include <QDebug>
#include <QJsonDocument>
#include <cmath>

#include "ui/common/core_bridge.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/cursor_model.hpp"
#include "ui/models/input/cursor_mapping.hpp"
#include "ui/models/input/input_model.hpp"

namespace veltrano::ui {
namespace {

QString stepText(const char* type, int x, int y) {
  return QStringLiteral("{\"type\": \"%1\", \"x\": \"%2\", \"y\": \"%3\"}").arg(QLatin1String(type)).arg(x).arg(y);
}

int truncInt(double v) { return static_cast<int>(std::trunc(v)); }

}  // namespace

bool InputModel::pointerGuard() const { return model_.viewOnly && !model_.showMyCursor; }

QJsonObject InputModel::mouseEvent(const PointerInput& e, QString type) {
  const int b = e.buttons;
  const bool reset = type == "mouseup" && b == lastButtons_;
  int value = lastButtons_;
  if (type == "mousemove") {
    if (b != lastButtons_) {
      value = b - lastButtons_;
      if (value < 1) {
        value = -value;
        type = "mouseup";
      } else {
        type = "mousedown";
      }
    }
  } else if (b != 0) {
    value = b;
  }
  lastButtons_ = reset ? 0 : b;
  if (relative_->enabled() && type == "mouseup") sentDownButtons_ &= ~value;
  return {{"buttons", value}, {"type", type}};
}

void InputModel::onPointHoverImage(const PointerInput& e) {
  stopFling_ = true;
  if (pointerGuard() || e.kind != PointerKind::mouse) return;
  if (relative_->enabled()) relative_->updatePointerRegionTopLeftGlobal(e);
  isPhysicalMouse = true;
  if (relative_->handleRelativeMouseMove(e.local)) return;
  handleMouse(mouseEvent(e, "mousemove"), e.pos, false, edgeScrollInUse());
}

void InputModel::onPointDownImage(const PointerInput& e) {
  stopFling_ = true;
  collectCoordsOnNextMove_ = true;
  otherWindowCoords_.clear();
  ownWindowFrame_.reset();
  ++collectGeneration_;
  if (pointerGuard() || isViewCamera()) return;
  isPhysicalMouse = e.kind == PointerKind::mouse;
  if (relative_->enabled()) relative_->updatePointerRegionTopLeftGlobal(e);
  if (!isPhysicalMouse) return;
  if (relative_->enabled()) {
    relative_->sendRelativeMouseButton(mouseEvent(e, "mousedown"));
  } else {
    handleMouse(mouseEvent(e, "mousedown"), e.pos);
  }
}

void InputModel::onPointMoveImage(const PointerInput& e) {
  if (pointerGuard() || isViewCamera() || e.kind != PointerKind::mouse) return;
  if (relative_->enabled()) relative_->updatePointerRegionTopLeftGlobal(e);
  if (collectCoordsOnNextMove_) {
    collectCoordsOnNextMove_ = false;
    if (collectRemoteWindows) {
      QPointer<InputModel> self(this);
      const int gen = collectGeneration_;
      collectRemoteWindows([self, gen](std::vector<RemoteWindowCoords> others, std::optional<QRectF> frame) {
        if (!self || gen != self->collectGeneration_) return;  // a newer press collects again
        if (frame)
          for (RemoteWindowCoords& o : others) o.relativeOffset = o.windowRect.topLeft() - frame->topLeft();
        self->otherWindowCoords_ = std::move(others);
        self->ownWindowFrame_ = frame;
      });
    }
  }
  if (!isPhysicalMouse) return;
  if (relative_->handleRelativeMouseMove(e.local)) return;
  handleMouse(mouseEvent(e, "mousemove"), e.pos, false, edgeScrollInUse());
}

void InputModel::onPointUpImage(const PointerInput& e) {
  collectCoordsOnNextMove_ = false;
  if (pointerGuard() || isViewCamera()) return;
  if (relative_->enabled()) relative_->updatePointerRegionTopLeftGlobal(e);
  if (e.kind != PointerKind::mouse || !isPhysicalMouse) return;
  if (relative_->enabled()) {
    relative_->sendRelativeMouseButton(mouseEvent(e, "mouseup"));
  } else {
    handleMouse(mouseEvent(e, "mouseup"), e.pos);
  }
}

void InputModel::handleMouse(QJsonObject m, QPointF pos, bool onExit, bool edgeScroll) {
  if (auto out = processEventToPeer(std::move(m), pos, onExit, edgeScroll)) sendMouseJson(modify(*out));
}

std::optional<QJsonObject> InputModel::processEventToPeer(QJsonObject m, QPointF pos, bool onExit, bool edgeScroll) {
  if (isViewCamera()) return std::nullopt;
  const QJsonValue bv = m.value("buttons");
  const bool isInt = bv.isDouble() && bv.toDouble() == std::trunc(bv.toDouble());
  const int buttons = isInt ? bv.toInt() : 0;
  QString type = m.value("type").toString();
  const bool forceUp = type == "mouseup" && isInt && !mouseButtonName(buttons).isEmpty() && (buttons & sentDownButtons_);
  const double x = pos.x(), y = std::max(0.0, pos.y());
  if (peerControlProtected(x, y) && !forceUp) return std::nullopt;
  if (type == "mousedown") {
    type = "down";
  } else if (type == "mouseup") {
    type = "up";
  } else if (type == "mousemove") {
    type = QString();
    movedSinceEnter = true;
  } else {
    return std::nullopt;
  }
  m["type"] = type;
  if (type == "down") {
    // A click carries no position: the peer clicks where the last move went,
    // so the press's own place goes first unless that move already sent it.
    const auto at = handlePointerDevicePos("mouse", false, QString(), x, y, 0, false, false, false);
    const auto whole = [](QPointF p) { return QPoint(truncInt(p.x()), truncInt(p.y())); };
    if (!movedSinceEnter || (at && (!lastSentMove_ || *lastSentMove_ != whole(*at)))) {
      lastPointerPos_ = {x, y};
      refreshMousePos();
    }
  }
  const auto point = handlePointerDevicePos("mouse", type.isEmpty(), type, x, y, buttons, onExit, edgeScroll);
  if (!point) return std::nullopt;
  if (forceUp) sentDownButtons_ &= ~buttons;
  if (type.isEmpty()) {
    m["x"] = QString::number(truncInt(point->x()));
    m["y"] = QString::number(truncInt(point->y()));
    lastSentMove_ = QPoint(truncInt(point->x()), truncInt(point->y()));
  } else {
    m["x"] = "0";
    m["y"] = "0";
  }
  if (isInt) {
    m["buttons"] = mouseButtonName(buttons);
    if (type == "down" && !mouseButtonName(buttons).isEmpty()) sentDownButtons_ |= buttons;
  } else {
    if (!bv.isUndefined())
      qInfo().noquote() << "[InputModel] processEventToPeer: unexpected buttons type: " << bv.type()
                        << ", value: " << bv.toVariant().toString();
    m["buttons"] = QString();
  }
  return m;
}

std::optional<QPointF> InputModel::handlePointerDevicePos(const QString& kind, bool isMove, const QString& type,
                                                          double x, double y, int buttons, bool onExit,
                                                          bool edgeScroll, bool moveCanvas) {
  std::optional<CanvasSnapshot> other;
  std::optional<QRectF> remote = model_.rect;
  // Beyond this window: the window of the same peer below the pointer maps it.
  if (isMove && !otherWindowCoords_.empty() && ownWindowFrame_ &&
      (x < 0 || y < 0 || x > ownWindowFrame_->width() || y > ownWindowFrame_->height())) {
    for (const RemoteWindowCoords& o : otherWindowCoords_) {
      const QRectF at(o.relativeOffset, o.windowRect.size());
      if (x < at.left() || x > at.right() || y < at.top() || y > at.bottom()) continue;
      other = CanvasSnapshot{o.canvas.x, o.canvas.y, o.canvas.scale, o.canvas.scrollX, o.canvas.scrollY,
                             o.canvas.scrollStyle == ScrollStyle::scrollauto, o.canvas.size};
      remote = o.remoteRect;
      isMove = false;
      x -= o.relativeOffset.x();
      y -= o.relativeOffset.y();
      break;
    }
  }
  if (isMove) {
    if (edgeScroll) {
      if (canvasEdgeScroll) canvasEdgeScroll(x, y);
    } else if (moveCanvas && canvasFollowMouse) {
      canvasFollowMouse(x, y);
    }
    if (updateLocalCursor) updateLocalCursor();
  }
  if (!remote) return std::nullopt;
  // Read once the move has panned the picture: the point is the one shown
  // under the pointer now, not under it before the pan.
  const CanvasSnapshot c = other ? *other : canvas ? canvas() : CanvasSnapshot{};
  CanvasMapping map{c.x, c.y, c.scale, c.scrollX, c.scrollY, c.scrollAuto, c.size};
  QPointF n = mapViewToRemote(map, *remote, {x, y});
  if (onExit) n = nearestEdge(*remote, n);
  return getPointInRemoteRect(true, model_.pi.platform, kind, type, *remote, buttons, n.x(), n.y());
}

void InputModel::refreshMousePos() {
  handleMouse({{"buttons", 0}, {"type", "mousemove"}}, lastPointerPos_, false, edgeScrollInUse());
}

void InputModel::tryMoveEdgeOnExit(QPointF pos) { handleMouse({{"buttons", 0}, {"type", "mousemove"}}, pos, true); }

bool InputModel::peerControlProtected(double x, double y) {
  const QPointF p(x, y);
  if (model_.viewOnly && model_.showMyCursor) {
    lastPointerPos_ = p;
    return false;
  }
  if (peerControl && peerControl->protectedNow()) {
    lastPointerPos_ = p;
    return true;
  }
  if (peerControl && !peerControl->regained()) {
    if (std::abs(x - lastPointerPos_.x()) <= kPeerControlSlackPx && std::abs(y - lastPointerPos_.y()) <= kPeerControlSlackPx) {
      lastPointerPos_ = p;
      return true;
    }
    peerControl->setRegained(true);
  }
  lastPointerPos_ = p;
  return false;
}

void InputModel::sendMouse(const QString& type, const QString& button) {
  if (!model_.keyboard()) return;
  sendMouseJson(modify({{"type", type}, {"buttons", button}}));
}

void InputModel::tap(const QString& button) {
  sendMouse("down", button);
  sendMouse("up", button);
}

void InputModel::moveMouse(double x, double y) {
  if (!model_.keyboard()) return;
  sendMouseJson(modify({{"x", QString::number(truncInt(x))}, {"y", QString::number(truncInt(y))}}));
}

void InputModel::scroll(int steps) {
  sendMouseJson(modify({{"id", model_.parent().id()}, {"type", "wheel"}, {"y", QString::number(steps)}}));
}

void InputModel::sendMobileRelativeMouseMove(double dx, double dy) {
  if (!model_.keyboard() || isViewCamera() || !relative_->isSupported() || !relative_->enabled()) return;
  relativeRemainderX_ += dx;
  relativeRemainderY_ += dy;
  const int ix = truncInt(relativeRemainderX_), iy = truncInt(relativeRemainderY_);
  relativeRemainderX_ -= ix;
  relativeRemainderY_ -= iy;
  if (ix != 0 || iy != 0)
    sendMouseJson(modify({{"type", "move_relative"}, {"x", QString::number(ix)}, {"y", QString::number(iy)}}));
}

InputModel::PeerControl peerControlOf(CursorModel& cursor) {
  CursorModel* c = &cursor;
  return {.protectedNow = [c] { return c->isPeerControlProtected(); },
          .regained = [c] { return c->controlRegained(); },
          .setRegained = [c](bool v) { c->setControlRegained(v); }};
}

// ---- wheel, trackpad, fling ----

void InputModel::onPointerSignalImage(const PointerInput& e) {
  if (model_.viewOnly || isViewCamera()) return;
  const double dx = e.delta.x(), dy = e.delta.y();
  const auto sign = [](double v) { return v > 0 ? 1 : v < 0 ? -1 : 0; };
  int sx = 0, sy = 0;
  if (std::abs(dx) > std::abs(dy)) {
    sx = -sign(std::trunc(dx));
  } else {
    sy = -sign(std::trunc(dy));
  }
  sendMouseText(stepText("wheel", sx, sy));
}

void InputModel::sendPinch(int n) {
  if (isViewCamera()) return;
  const QJsonObject m{{"k", "touch"}, {"v", QJsonObject{{"t", "scale"}, {"v", n}}}};
  model_.engine().core().session_send_pointer(model_.parent().sessionIdBytes(),
                                                       QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact)));
}

void InputModel::onPointerPanZoomStart(const PointerInput& e) {
  // Each pinch counts from scale 1: the toolkit's scale restarts with every gesture.
  lastScale_ = 1.0;
  stopFling_ = true;
  if (model_.viewOnly || isViewCamera()) return;
  if (model_.pi.platform == "Android") handlePointerEvent("pan_start", e.pos);
}

void InputModel::handlePointerEvent(const QString& type, QPointF pos) {
  if (peerControlProtected(pos.x(), pos.y())) return;
  QPointF at = pos;
  if (type != "pan_update") {
    const auto p = handlePointerDevicePos("touch", true, type, pos.x(), pos.y());
    if (!p) return;
    at = *p;
  }
  if (isViewCamera()) return;
  const QJsonObject value{{"x", truncInt(at.x())}, {"y", truncInt(at.y())}};
  const QJsonObject m = modify({{"k", "touch"}, {"v", QJsonObject{{"t", type}, {"v", value}}}});
  model_.engine().core().session_send_pointer(model_.parent().sessionIdBytes(),
                                                       QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact)));
}

void InputModel::onPointerPanZoomUpdate(const PointerInput& e) {
  if (model_.viewOnly || isViewCamera()) return;
  const QString platform = model_.pi.platform;
  if (platform != "Android") {
    const int n = truncInt((e.scale - lastScale_) * 1000);
    lastScale_ = e.scale;
    if (n != 0) {
      sendPinch(n);
      return;
    }
  }
  double f = trackpadFactor_ * (platform == "Windows" ? 2.5 : 1.0);
  double dx = e.delta.x() * f, dy = e.delta.y() * f;
  if (!(std::abs(dx) < 0.2 && std::abs(dy) < 0.2)) {
    if (std::abs(dy) >= 1.6 * std::abs(dx)) {
      dx = 0;
    } else if (std::abs(dx) >= 1.6 * std::abs(dy)) {
      dy = 0;
    }
  }
  lastTrackpadDelta_ = {dx, dy};
  int ix = 0, iy = 0;
  if (platform == "Linux") {
    trackpadRemainder_ += QPointF(dx, dy) * 0.06;
    ix = truncInt(trackpadRemainder_.x());
    iy = truncInt(trackpadRemainder_.y());
    trackpadRemainder_ -= QPointF(ix, iy);
  } else {
    ix = truncInt(dx);
    iy = truncInt(dy);
    if (ix == 0 && iy == 0) {
      const auto unit = [](double v) { return v > 0.1 ? 1 : v < -0.1 ? -1 : 0; };
      if (std::abs(dx) > std::abs(dy)) {
        ix = unit(dx);
      } else {
        iy = unit(dy);
      }
    }
  }
  if (ix == 0 && iy == 0) return;
  if (platform == "Android") {
    handlePointerEvent("pan_update", QPointF(ix, iy));
    return;
  }
  sendMouseText(stepText("trackpad", ix, iy));
}

void InputModel::onPointerPanZoomEnd(const PointerInput& e) {
  if (isViewCamera()) return;
  if (model_.pi.platform == "Android") {
    handlePointerEvent("pan_end", e.pos);
    return;
  }
  sendPinch(0);
  waitLastFlingDone();
  stopFling_ = false;
  const double t = trackpadFactor_ * 2 * (model_.pi.platform == "Windows" ? 2.5 : 1.0);
  if (std::abs(lastTrackpadDelta_.x()) > t || std::abs(lastTrackpadDelta_.y()) > t) {
    flingRunning_ = true;
    scheduleFling(lastTrackpadDelta_.x(), lastTrackpadDelta_.y());
  }
  lastTrackpadDelta_ = {};
}

void InputModel::scheduleFling(double vx, double vy) {
  if (isViewCamera()) return;
  if ((vx == 0 && vy == 0) || stopFling_) {
    flingRunning_ = false;
    return;
  }
  flingTimer_ = clock_.after(kFlingTickMs, [this, vx, vy] {
    flingTimer_ = 0;
    if (stopFling_) {
      flingRunning_ = false;
      return;
    }
    const double nx = vx * kFlingDecay, ny = vy * kFlingDecay;
    const bool linux = model_.pi.platform == "Linux";
    const int sx = truncInt(linux ? nx * 0.06 : nx), sy = truncInt(linux ? ny * 0.06 : ny);
    if (sx == 0 && sy == 0) {
      flingRunning_ = false;
      return;
    }
    sendMouseText(stepText("trackpad", sx, sy));
    scheduleFling(nx, ny);
  });
}

void InputModel::waitLastFlingDone() {
  // The pending tick is cancelled instead of waiting for it: the GUI thread never sleeps.
  if (flingRunning_) stopFling_ = true;
  if (flingTimer_) clock_.cancel(flingTimer_);
  flingTimer_ = 0;
  flingRunning_ = false;
}

void InputModel::updateTrackpadSpeed() {
  QPointer<InputModel> self(this);
  model_.engine().core().session_get_trackpad_speed(model_.parent().sessionIdBytes(), [self](std::optional<int> v) {
    if (!self) return;
    int speed = !v ? 100 : v.value_or(0);
    if (speed < 10 || speed > 1000) speed = 100;
    self->trackpadFactor_ = speed / 100.0;
  });
}

}  // namespace veltrano::ui
