#include "ui/desktop/widgets/remote_toolbar/screen_adjustor.hpp"

#include <QDebug>
#include <algorithm>

namespace veltrano::ui {

std::optional<QRectF> adjustedWindowFrame(const AdjustInput& in) {
  if (!in.screen) return std::nullopt;
  const double decoW = in.frame.width() - in.view.width(), decoH = in.frame.height() - in.view.height();
  // Asked from full screen, the frame has no borders or tab bar yet: what
  // they will take once the window leaves it.
  const double extraW = in.forMenu && in.fullscreen ? 2 : 0;
  const double extraH = in.forMenu && in.fullscreen ? 30 : 0;
  const double w = in.display.width() * in.canvasScale + extraW + decoW;
  const double h = in.display.height() * in.canvasScale + extraH + decoH;
  const QRectF& screen = *in.screen;
  if (decoW < -0.1 || decoH < -0.1 || w < kMinFittedSide || h < kMinFittedSide || w > screen.width() ||
      h > screen.height())
    return std::nullopt;
  double left = std::max(in.frame.left() + (in.frame.width() - w) / 2, screen.left());
  double top = std::max(in.frame.top() + (in.frame.height() - h) / 2, screen.top());
  if (left + w > screen.right()) left = screen.right() - w;
  if (top + h > screen.bottom()) top = screen.bottom() - h;
  return QRectF(left, top, w, h);
}

ScreenAdjustor::~ScreenAdjustor() {
  if (wait_ != 0) clock_.cancel(wait_);
}

std::optional<QRectF> ScreenAdjustor::frameFor(bool forMenu) {
  std::optional<QRectF> screen = hooks_.visibleScreenFrame ? hooks_.visibleScreenFrame() : std::nullopt;
  if (!screen) {
    qWarning().noquote() << "Failed to get current window screen: no screen holds the window";
    return std::nullopt;
  }
  const std::optional<QRectF> frame = hooks_.windowFrame ? hooks_.windowFrame() : std::nullopt;
  if (!frame) {
    qWarning().noquote() << "Failed to get frame of window, it may be hidden";
    return std::nullopt;
  }
  const bool fullscreen = hooks_.fullscreen && hooks_.fullscreen();
  if (forMenu && fullscreen) {
    // In full screen the visible frame is the whole screen: the host says what is usable.
    const std::optional<QSizeF> area = hooks_.workArea ? hooks_.workArea() : std::nullopt;
    if (!area) return std::nullopt;
    screen = QRectF(screen->topLeft(), QSizeF(std::min(area->width(), screen->width()),
                                              std::min(area->height(), screen->height())));
  }
  AdjustInput in;
  in.frame = *frame;
  in.view = hooks_.viewSize ? hooks_.viewSize() : QSizeF();
  in.forMenu = forMenu;
  in.fullscreen = fullscreen;
  if (hooks_.displaySize) in.display = hooks_.displaySize();
  if (hooks_.canvasScale) in.canvasScale = hooks_.canvasScale();
  in.screen = screen;
  return adjustedWindowFrame(in);
}

bool ScreenAdjustor::isWindowCanBeAdjusted() {
  if (!hooks_.viewStyle || hooks_.viewStyle() != QLatin1String("original")) return false;
  if (!hooks_.remoteCount || hooks_.remoteCount() != 1) return false;
  return frameFor(true).has_value();
}

void ScreenAdjustor::fit() {
  const std::optional<QRectF> f = frameFor(false);
  if (!f || !hooks_.setWindowFrame) return;
  if (!hooks_.setWindowFrame(*f)) return;  // a failed change leaves the maximized mark
  if (hooks_.markNotMaximized) hooks_.markNotMaximized();
}

void ScreenAdjustor::doAdjustWindow() {
  const bool wasFullscreen = hooks_.fullscreen && hooks_.fullscreen();
  if (hooks_.leaveFullscreen) hooks_.leaveFullscreen();
  if (!wasFullscreen) {
    fit();
    return;
  }
  if (wait_ != 0) clock_.cancel(wait_);
  wait_ = clock_.after(kLeaveFullscreenWaitMs, [this] {
    wait_ = 0;
    fit();
  });
}

}  // namespace veltrano::ui
