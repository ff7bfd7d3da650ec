#include "ui/common/state_global.hpp"

#include <QDebug>
#include <QPointer>

namespace veltrano::ui {

void StateGlobal::setFullscreen(bool value, bool procWnd) {
  if (fullscreen_ == value) return;
  fullscreen_ = value;
  showTabBar_ = !value;
  procFullscreenNative(procWnd);
  emit fullscreenChanged(value);
}

void StateGlobal::procFullscreenNative(bool procWnd) {
  refreshResizeEdgeSize();
  qInfo().noquote() << "fullscreen:" << fullscreen_ << ", resizeEdgeSize:" << resizeEdge_;
  borderWidth_ = fullscreen_ ? 0.0 : kWindowBorderWidth;
  if (procWnd && fullscreenHook_) fullscreenHook_(windowId, fullscreen_);
}

double StateGlobal::refreshResizeEdgeSize() {
  resizeEdge_ = (fullscreen_ || maximized_) ? 0.0 : 5.0;
  return resizeEdge_;
}

void StateGlobal::setMaximized(bool value) {
  if (fullscreen_ || value == maximized_) return;
  maximized_ = value;
  refreshResizeEdgeSize();
  emit maximizedChanged(value);
}

void StateGlobal::setFocused(bool value) {
  if (focused_ == value) return;
  focused_ = value;
  emit focusChanged(value);
}

QString StateGlobal::getInputSource(bool force) {
  if (!force && !inputSource_.isEmpty()) return inputSource_;
  inputSource_ = core_.main_get_input_source();
  return inputSource_;
}

void StateGlobal::setInputSource(const QByteArray& sessionId, const QString& value, std::function<void()> done) {
  QPointer<StateGlobal> self(this);
  core_.main_set_input_source(sessionId, value, [self, done] {
    if (!self) return;
    self->inputSource_ = self->core_.main_get_input_source();
    if (done) done();
  });
}

void StateGlobal::setLastResolutionGroupValue(const QString& peerId, int display, std::optional<QString> value) {
  lastResolution_[peerId][display] = std::move(value);
}

std::optional<QString> StateGlobal::getLastResolutionGroupValue(const QString& peerId, int display) const {
  auto p = lastResolution_.find(peerId);
  if (p == lastResolution_.end()) return std::nullopt;
  auto d = p->second.find(display);
  return d == p->second.end() ? std::nullopt : d->second;
}

}  // namespace veltrano::ui
