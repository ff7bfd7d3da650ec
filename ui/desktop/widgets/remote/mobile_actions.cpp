#include "ui/desktop/widgets/remote/mobile_actions.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QToolButton>
#include <algorithm>

#include "ui/desktop/widgets/draggable.hpp"

namespace veltrano::ui {

double mobileActionsScale(double canvasScale) { return std::max(canvasScale * 2, 0.85); }

DraggableMobileActions::DraggableMobileActions(UiEngine& engine, Actions actions, QWidget* parent)
    : QFrame(parent),
      position_(std::make_unique<DraggableKeyPosition>(engine, kMobilePositionKey)),
      actions_(std::move(actions)) {
  setObjectName("mobile_actions");
  position_->load();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->addWidget(button("mobile_back", QStringLiteral("\u2190"), [this] { if (actions_.back) actions_.back(); }));
  row->addWidget(button("mobile_home", QStringLiteral("\u2302"), [this] { if (actions_.home) actions_.home(); }));
  row->addWidget(button("mobile_recent", QStringLiteral("\u22EF"), [this] { if (actions_.recent) actions_.recent(); }));
  auto* divider = new QFrame(this);
  divider->setFrameShape(QFrame::VLine);
  divider->setStyleSheet("color: white;");
  row->addWidget(divider);
  row->addWidget(button("mobile_hide", QStringLiteral("\u2193"), [this] { if (actions_.hide) actions_.hide(); }));
}

DraggableMobileActions::~DraggableMobileActions() = default;

QToolButton* DraggableMobileActions::button(const char* name, const QString& glyph, std::function<void()> action) {
  auto* b = new QToolButton(this);
  b->setObjectName(name);
  b->setText(glyph);
  b->setAutoRaise(true);
  b->setStyleSheet("color: white;");
  connect(b, &QToolButton::clicked, this, std::move(action));
  return b;
}


void DraggableMobileActions::place(double canvasScale) {
  scale_ = mobileActionsScale(canvasScale);
  const QSizeF window = parentWidget() ? QSizeF(parentWidget()->size()) : QSizeF();
  if (!position_->isValid()) {
    position_->update({(window.width() - kMobileActionsWidth * scale_) / 2, window.height() - 125 * scale_});
  } else {
    position_->tryAdjust(window, kMobileActionsWidth, kMobileActionsHeight, scale_);
  }
  setStyleSheet(QStringLiteral("#mobile_actions { background: rgba(0, 113, 255, 40%); border-radius: %1px; }")
                    .arg(15 * scale_));
  for (auto* b : findChildren<QToolButton*>()) b->setIconSize(QSize(24, 24) * scale_);
  setGeometry(QRectF(position_->pos(), QSizeF(kMobileActionsWidth, kMobileActionsHeight) * scale_).toRect());
}

void DraggableMobileActions::mousePressEvent(QMouseEvent* e) {
  dragging_ = e->button() == Qt::LeftButton;
  dragFrom_ = e->globalPosition();
}

void DraggableMobileActions::mouseMoveEvent(QMouseEvent* e) {
  if (!dragging_ || parentWidget() == nullptr) return;
  const QPointF delta = e->globalPosition() - dragFrom_;
  dragFrom_ = e->globalPosition();
  position_->update(dragged(position_->pos(), delta, QSizeF(parentWidget()->size()), QSizeF(size())));
  move(position_->pos().toPoint());
}

void DraggableMobileActions::mouseReleaseEvent(QMouseEvent*) { dragging_ = false; }

}  // namespace veltrano::ui
