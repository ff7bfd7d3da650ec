#include "ui/desktop/widgets/desktop_controls.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextDocument>

#include "ui/common/options.hpp"

namespace veltrano::ui {

static const QColor kAccent("#0071FF");

FixedWidthButton::FixedWidthButton(UiEngine& engine, const QString& label, std::function<void()> onClick,
                                   QWidget* parent)
    : QAbstractButton(parent) {
  setObjectName("fixedWidthButton");
  setText(translate(engine, label));
  setFixedSize(150, 40);
  setAttribute(Qt::WA_Hover);
  connect(this, &QAbstractButton::pressed, this, qOverload<>(&QWidget::update));
  connect(this, &QAbstractButton::released, this, qOverload<>(&QWidget::update));
  if (onClick) connect(this, &QAbstractButton::clicked, this, [onClick] { onClick(); });
}

QColor FixedWidthButton::borderColor() const {
  if (isDown()) return kAccent;
  return hovered_ ? QColor("#999999") : QColor(Qt::white);
}

QColor FixedWidthButton::fillColor() const { return isDown() ? kAccent : QColor(Qt::transparent); }

int FixedWidthButton::labelPixelSize() const {
  const int room = width() - 2 * 8 - 2 * 12;
  QFont f = font();
  for (int px = 20; px > 12; --px) {
    f.setPixelSize(px);
    if (QFontMetrics(f).horizontalAdvance(text()) <= room) return px;
  }
  return 12;
}

void FixedWidthButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(borderColor(), 1));
  p.setBrush(fillColor());
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
  QFont f = font();
  f.setPixelSize(labelPixelSize());
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(rect().adjusted(20, 8, -20, -8), Qt::AlignCenter | Qt::TextSingleLine, text());
}

void FixedWidthButton::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}
void FixedWidthButton::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

MenuButton::MenuButton(QColor color, QColor hoverColor, QWidget* child, const QString& tooltip, int spacing,
                       std::function<void()> onClick, QWidget* parent)
    : QAbstractButton(parent), color_(color), hover_(hoverColor), spacing_(spacing) {
  setObjectName("menuButton");
  setToolTip(Qt::convertFromPlainText(tooltip));
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(spacing, spacing, spacing, spacing);
  if (child) {
    child->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(child);
  }
  if (onClick) connect(this, &QAbstractButton::clicked, this, [onClick] { onClick(); });
}

void MenuButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(boxColor());
  p.drawRoundedRect(rect().adjusted(spacing_, spacing_, -spacing_, -spacing_), 8, 8);
}

void MenuButton::enterEvent(QEnterEvent*) {
  hovered_ = true;
  update();
}
void MenuButton::leaveEvent(QEvent*) {
  hovered_ = false;
  update();
}

DraggableDivider::DraggableDivider(std::function<void(double)> onMove, int thickness, QColor color, int spacing,
                                   QWidget* parent)
    : QWidget(parent), onMove_(std::move(onMove)), thickness_(thickness), color_(color) {
  setObjectName("draggableDivider");
  setCursor(Qt::SizeHorCursor);
  setContentsMargins(spacing, spacing, spacing, spacing);
  setFixedWidth(thickness + 2 * spacing);
}

void DraggableDivider::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(contentsRect().x(), contentsRect().y(), thickness_, contentsRect().height(), color_);
}

void DraggableDivider::mousePressEvent(QMouseEvent* e) { lastX_ = e->globalPosition().x(); }

void DraggableDivider::mouseMoveEvent(QMouseEvent* e) {
  if (!lastX_) return;
  const double x = e->globalPosition().x();
  if (onMove_) onMove_(x - *lastX_);
  lastX_ = x;
}

void DraggableDivider::mouseReleaseEvent(QMouseEvent*) { lastX_.reset(); }

AnimatedRotationWidget::AnimatedRotationWidget(const QIcon& icon, std::function<void()> onClick,
                                               std::function<void(bool)> onHover, QWidget* parent)
    : QAbstractButton(parent), onHover_(std::move(onHover)) {
  setObjectName("animatedRotation");
  setIcon(icon);
  setFixedSize(24, 24);
  spin_.setDuration(200);
  connect(&spin_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    angle_ = v.toDouble();
    update();
  });
  connect(this, &QAbstractButton::clicked, this, [this, onClick] {
    if (isVisible()) {
      spin_.stop();
      spin_.setStartValue(angle_);
      ++turns_;
      spin_.setEndValue(360.0 * turns_);
      spin_.start();
    }
    if (onClick) onClick();
  });
}

void AnimatedRotationWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::SmoothPixmapTransform);
  p.translate(width() / 2.0, height() / 2.0);
  p.rotate(angle_);
  p.translate(-width() / 2.0, -height() / 2.0);
  icon().paint(&p, rect());
}

void AnimatedRotationWidget::enterEvent(QEnterEvent*) {
  if (onHover_) onHover_(true);
}
void AnimatedRotationWidget::leaveEvent(QEvent*) {
  if (onHover_) onHover_(false);
}

}  // namespace veltrano::ui
