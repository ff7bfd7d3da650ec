#include "ui/desktop/widgets/peers/refresh_widget.hpp"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

namespace {
constexpr int kFrameMs = 16;
}

RefreshWidget::RefreshWidget(UiEngine& engine, std::function<void()> action, std::function<bool()> loading,
                             QWidget* parent)
    : QToolButton(parent), clock_(*engine.clock), loading_(std::move(loading)), frames_(*engine.clock) {
  setAutoRaise(true);
  setFixedSize(24, 24);
  connect(this, &QToolButton::clicked, this, [this, action = std::move(action)] {
    addTurn();
    if (action) action();
  });
  wasLoading_ = loading_ && loading_();
  if (wasLoading_) addTurn();
}

RefreshWidget::~RefreshWidget() {
  if (end_ != 0) clock_.cancel(end_);
}

void RefreshWidget::loadingMayHaveChanged() {
  const bool now = loading_ && loading_();
  if (now && !wasLoading_) addTurn();
  wasLoading_ = now;
}

double RefreshWidget::shownTurns() const {
  if (!animating_) return turns_;
  const double t = std::clamp(double(clock_.nowMs() - started_) / kRefreshTurnMs, 0.0, 1.0);
  return from_ + (turns_ - from_) * t;
}

void RefreshWidget::addTurn() {
  from_ = shownTurns();
  turns_ += 1;
  started_ = clock_.nowMs();
  animating_ = true;
  if (end_ != 0) clock_.cancel(end_);
  end_ = clock_.after(kRefreshTurnMs, [this] {
    end_ = 0;
    turnEnded();
  });
  frames_.start(kFrameMs, [this] { update(); });
  update();
}

void RefreshWidget::turnEnded() {
  animating_ = false;
  frames_.stop();
  update();
  if (loading_ && loading_()) addTurn();  // keeps spinning until the load is done
}

void RefreshWidget::enterEvent(QEnterEvent* e) {
  hover_ = true;
  update();
  QToolButton::enterEvent(e);
}

void RefreshWidget::leaveEvent(QEvent* e) {
  hover_ = false;
  update();
  QToolButton::leaveEvent(e);
}

void RefreshWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (hover_) {
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()), 4, 4);
    p.fillPath(box, palette().color(QPalette::Midlight));
  }
  // The refresh icon upside down, turned by the shown rotation.
  p.translate(width() / 2.0, height() / 2.0);
  p.rotate(180.0 + shownTurns() * 360.0);
  QFont f = font();
  f.setPixelSize(16);
  p.setFont(f);
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(QRectF(-width() / 2.0, -height() / 2.0, width(), height()), Qt::AlignCenter, QStringLiteral("↻"));
}

}  // namespace veltrano::ui
