#include "ui/models/input/relative_mouse_model.hpp"

#include <QDebug>
#include <QJsonDocument>
#include <QVersionNumber>
#include <cmath>

#include "ui/common/native_mouse_delta.hpp"

namespace veltrano::ui {
namespace {

RelativeMouseModel* nativeHolder = nullptr;

QString jsonText(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

}  // namespace

std::optional<std::pair<int, int>> RelativeMouseAccumulator::add(double dx, double dy) {
  x += dx;
  y += dy;
  const double ix = std::trunc(x), iy = std::trunc(y);
  if (ix == 0 && iy == 0) return std::nullopt;
  const int cx = static_cast<int>(std::clamp(ix, double(-kRelativeMaxDelta), double(kRelativeMaxDelta)));
  const int cy = static_cast<int>(std::clamp(iy, double(-kRelativeMaxDelta), double(kRelativeMaxDelta)));
  x -= cx;
  y -= cy;
  return std::pair{cx, cy};
}

RelativeMouseModel::RelativeMouseModel(UiClock& clock, Hooks hooks) : clock_(clock), h_(std::move(hooks)) {}

RelativeMouseModel::~RelativeMouseModel() {
  if (flushTimer_) clock_.cancel(flushTimer_);
  if (nativeHolder == this) nativeHolder = nullptr;
}

bool RelativeMouseModel::holdsNativeLock() const { return nativeHolder == this; }

bool RelativeMouseModel::isSupported() const {
  const QString platform = h_.peerPlatform ? h_.peerPlatform() : QString();
  const QString version = h_.peerVersion ? h_.peerVersion() : QString();
  if (platform == "Linux" || version.isEmpty()) return false;
  return QVersionNumber::fromString(version) >= QVersionNumber(1, 4, 5);
}

void RelativeMouseModel::setEnabled(bool on) {
  if (enabled_ == on) return;
  enabled_ = on;
  if (h_.enabledChanged) h_.enabledChanged(on);
}

bool RelativeMouseModel::send(QJsonObject m, bool bypassPerm, bool disableOnError, const char* failureLine) {
  if (!bypassPerm && !(h_.keyboardPerm && h_.keyboardPerm())) return false;
  if (h_.isViewCamera && h_.isViewCamera()) return false;
  if (h_.modify) m = h_.modify(std::move(m));
  if (!h_.sendMouse) return true;
  // The core answers later; the model may be gone by then.
  std::weak_ptr<bool> alive = alive_;
  const QString line = QString::fromLatin1(failureLine);
  h_.sendMouse(jsonText(m), [this, alive, line, disableOnError](const QString& error) {
    qWarning().noquote() << line + error;
    if (alive.expired()) return;
    if (disableOnError && enabled_) disableWithCleanup();
  });
  return true;
}

bool RelativeMouseModel::setRelativeMouseMode(bool on) {
  if (!on) {
    send({{"relative_mouse_mode", "0"}}, true, false);
    releaseNativeLock();
    setEnabled(false);
    resetState();
    if (onDisabled) onDisabled();
    return true;
  }
  if (!(h_.keyboardPerm && h_.keyboardPerm()) || (h_.isViewCamera && h_.isViewCamera())) return false;
  if (!imageSize_) {
    if (h_.toast) h_.toast("rel-mouse-not-ready-tip");
    return false;
  }
  if (!isSupported()) {
    if (h_.toast) h_.toast("rel-mouse-not-supported-peer-tip");
    return false;
  }
  const int seq = ++enableSeq_;
  if (!requestNativeLock() || seq != enableSeq_) return true;
  setEnabled(true);
  if (h_.toast) h_.toast("rel-mouse-exit-{Cmd+G}-tip");
  send({{"relative_mouse_mode", "1"}, {"type", "move_relative"}, {"x", "0"}, {"y", "0"}}, false, false,
       "[RelMouse] Failed to send enable marker: ");
  return true;
}

void RelativeMouseModel::toggleRelativeMouseMode() {
  const qint64 now = clock_.nowMs();
  if (lastToggle_ && now - *lastToggle_ < kRelativeToggleGapMs) return;
  lastToggle_ = now;
  setRelativeMouseMode(!enabled_);
}

bool RelativeMouseModel::requestNativeLock() {
  if (nativeHolder && nativeHolder != this) {
    qInfo().noquote() << "[RelMouse] Another model already has native relative mouse mode active";
    return false;
  }
  if (!h_.enableNativeLock) return false;
  nativeMouseDeltaSink() = &RelativeMouseModel::onNativeMouseDelta;
  QString error;
  const bool locked = h_.enableNativeLock(error);
  if (!error.isEmpty()) {
    qWarning().noquote() << "[RelMouse] Failed to enable native relative mouse mode: " + error;
    return false;
  }
  if (!locked) return false;
  nativeHolder = this;
  return true;
}

void RelativeMouseModel::releaseNativeLock() {
  if (nativeHolder != this) return;
  nativeHolder = nullptr;  // in every case
  QString error;
  if (h_.disableNativeLock) h_.disableNativeLock(error);
  if (!error.isEmpty()) qWarning().noquote() << "[RelMouse] Failed to disable native relative mouse mode: " + error;
}

void RelativeMouseModel::onNativeMouseDelta(int dx, int dy) {
  if (!nativeHolder || !nativeHolder->enabled_) return;
  nativeHolder->send({{"type", "move_relative"}, {"x", QString::number(dx)}, {"y", QString::number(dy)}});
}

bool RelativeMouseModel::handleRelativeMouseMove(QPointF p) {
  if (!enabled_) return false;
  if (holdsNativeLock()) return true;
  ensureEngaged();
  if (skipNextDelta_) {
    skipNextDelta_ = false;
  } else if (last_) {
    const QPointF d = p - *last_;
    if (!d.isNull()) sendRelativeMouseMove(d.x(), d.y());
  }
  last_ = p;
  return true;
}

void RelativeMouseModel::sendRelativeMouseMove(double dx, double dy) {
  const auto step = acc_.add(dx, dy);
  if (!step) return;
  pendingX_ += step->first;
  pendingY_ += step->second;
  if (!flushTimer_) flushTimer_ = clock_.after(kRelativeFlushMs, [this] {
    flushTimer_ = 0;
    flush();
  });
}

void RelativeMouseModel::flush() {
  if (pendingX_ == 0 && pendingY_ == 0) return;
  const int x = std::exchange(pendingX_, 0), y = std::exchange(pendingY_, 0);
  if (!send({{"type", "move_relative"}, {"x", QString::number(x)}, {"y", QString::number(y)}})) return;
  if (!last_ || !imageSize_) return;
  const double t = std::clamp(std::min(imageSize_->width(), imageSize_->height()) * 0.1, 20.0, 100.0);
  const double lx = last_->x(), ly = last_->y();
  if (lx < t || lx > imageSize_->width() - t || ly < t || ly > imageSize_->height() - t) recenter();
}

void RelativeMouseModel::sendRelativeMouseButton(const QJsonObject& event) {
  if (!enabled_) return;
  ensureEngaged();
  const QString t = event.value("type").toString();
  const QString type = t == "mousedown" ? "down" : t == "mouseup" ? "up" : QString();
  const QString b = mouseButtonName(event.value("buttons").toInt());
  if (type.isEmpty() || b.isEmpty()) return;
  send({{"type", type}, {"buttons", b}});
}

bool RelativeMouseModel::handleKeyEvent(const KeyInput& e, bool command) {
  if (!(h_.keyboardPerm && h_.keyboardPerm()) || (h_.isViewCamera && h_.isViewCamera())) return false;
  // The exit key's release comes after the mode ended; it is swallowed too.
  if (e.isUp() && exitPending_) {
    exitPending_ = false;
    return true;
  }
  if (!enabled_) return false;
  constexpr quint32 kHidG = kHidPage | 0x0A;
  if (e.isDown() && e.usage == kHidG && command) {
    setRelativeMouseMode(false);
    exitPending_ = true;  // after the reset, which clears it
    return true;
  }
  return false;
}

void RelativeMouseModel::ensureEngaged() {
  if (!enabled_) return;
  if (h_.setEngaged) h_.setEngaged(true);
  if (!localCenter_ || !globalCenter_) {
    updatePointerLockCenter();
    recenter();
  }
}

void RelativeMouseModel::updatePointerLockCenter() {
  const auto frame = h_.windowFrame ? h_.windowFrame() : std::nullopt;
  if (!frame || frame->width() <= 0 || frame->height() <= 0 || !imageSize_) {
    if (enabled_) disableWithCleanup();
    return;
  }
  localCenter_ = QPointF(imageSize_->width() / 2, imageSize_->height() / 2);
  const auto viewHeight = h_.viewHeight ? h_.viewHeight() : std::nullopt;
  if (!viewHeight) {
    qInfo().noquote() << "[RelMouse] No view available for coordinate calculation";
    if (enabled_) disableWithCleanup();
    return;
  }
  // The frame's top is the title bar's: the view starts below it.
  const double titleHeight = frame->height() - *viewHeight;
  globalCenter_ = regionTopLeft_ ? frame->topLeft() + QPointF(0, titleHeight) + *regionTopLeft_ + *localCenter_
                                 : frame->center();
}

void RelativeMouseModel::recenter() {
  if (!enabled_ || !(h_.engaged && h_.engaged()) || !globalCenter_) return;
  // One attempt: the pointer service answers at once; waiting between retries would block the GUI thread.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (h_.setCursorPosition &&
        h_.setCursorPosition(static_cast<int>(globalCenter_->x()), static_cast<int>(globalCenter_->y()))) {
      skipNextDelta_ = true;
      return;
    }
  }
  disableWithCleanup();
  if (h_.toast) h_.toast("rel-mouse-lock-failed-tip");
}

void RelativeMouseModel::onEnterOrLeaveImage(bool entered) {
  if (!enabled_) return;
  if (h_.setEngaged) h_.setEngaged(entered);
  if (entered && !holdsNativeLock()) {
    updatePointerLockCenter();
    recenter();
  }
}

void RelativeMouseModel::onWindowFocus() {
  if (!enabled_) return;
  if (holdsNativeLock()) {
    if (h_.setEngaged) h_.setEngaged(false);
  } else if (!imageSize_) {
    disableWithCleanup();
  } else {
    if (h_.setEngaged) h_.setEngaged(false);
    updatePointerLockCenter();
  }
}

void RelativeMouseModel::onWindowBlur() {
  if (enabled_ && h_.setEngaged) h_.setEngaged(false);
}

void RelativeMouseModel::updateImageWidgetSize(QSizeF size) {
  imageSize_ = size;
  if (enabled_) localCenter_ = QPointF(size.width() / 2, size.height() / 2);
}

void RelativeMouseModel::updatePointerRegionTopLeftGlobal(const PointerInput& e) {
  regionTopLeft_ = (h_.globalToView ? h_.globalToView(e.global) : e.pos) - e.local;
}

void RelativeMouseModel::cleanupCore() {
  send({{"relative_mouse_mode", "0"}}, true, false);
  releaseNativeLock();
  resetState();
}

void RelativeMouseModel::disableWithCleanup() {
  cleanupCore();
  setEnabled(false);
  if (onDisabled) onDisabled();
}

void RelativeMouseModel::resetState() {
  if (flushTimer_) clock_.cancel(flushTimer_);
  flushTimer_ = 0;
  if (pendingX_ || pendingY_) flush();
  pendingX_ = pendingY_ = 0;
  acc_ = {};
  localCenter_.reset();
  globalCenter_.reset();
  regionTopLeft_.reset();
  last_.reset();
  skipNextDelta_ = exitPending_ = false;
  if (h_.setEngaged) h_.setEngaged(false);
}

void RelativeMouseModel::dispose() {
  if (disposed_) return;
  disposed_ = true;
  cleanupCore();
  imageSize_.reset();
  lastToggle_.reset();
  setEnabled(false);
  if (onDisabled) onDisabled();
  onDisabled = nullptr;
}

}  // namespace veltrano::ui
