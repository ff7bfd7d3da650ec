#include "ui/desktop/widgets/draggable.hpp"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLocale>
#include <QMouseEvent>
#include <QVBoxLayout>

#include "ui/common/core_bridge.hpp"
#include "ui/common/options.hpp"
#include "ui/desktop/widgets/shared_views.hpp"
#include "ui/desktop/widgets/tabbar/desktop_tab.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {
namespace {

// The shortest form that reads back, always with a fraction: 20 -> "20.0".
QString number(double v) {
  QString s = QString::number(v, 'f', QLocale::FloatingPointShortest);
  if (!s.contains(QLatin1Char('.'))) s += QStringLiteral(".0");
  return s;
}

}  // namespace

QString positionText(QPointF p) { return number(p.x()) + "," + number(p.y()); }

QPointF positionFromText(const QString& text) {
  const QStringList parts = text.split(QLatin1Char(','));
  if (text.isEmpty() || parts.size() != 2) return kInvalidPosition;
  bool okX = false, okY = false;
  const double x = parts[0].toDouble(&okX), y = parts[1].toDouble(&okY);
  return okX && okY ? QPointF(x, y) : kInvalidPosition;
}

QPointF dragged(QPointF pos, QPointF delta, QSizeF window, QSizeF view) {
  auto axis = [](double v, double size, double limit) {
    if (v + size > limit) return limit - size;
    return v < 0 ? 0.0 : v;
  };
  return {axis(pos.x() + delta.x(), view.width(), window.width()),
          axis(pos.y() + delta.y(), view.height(), window.height())};
}

DraggableKeyPosition::~DraggableKeyPosition() {
  if (store_ != 0) engine_.clock->cancel(store_);
}

void DraggableKeyPosition::load() { pos_ = positionFromText(mainGetLocalOption(engine_, key_)); }

void DraggableKeyPosition::update(QPointF p) {
  pos_ = p;
  if (store_ != 0) engine_.clock->cancel(store_);
  store_ = engine_.clock->after(kPositionStoreDelayMs, [this] {
    store_ = 0;
    mainSetLocalOption(engine_, key_, positionText(pos_));
  });
}

void DraggableKeyPosition::tryAdjust(QSizeF window, double width, double height, double scale) {
  QPointF p = pos_;
  if (p.x() + width * scale > window.width()) p.setX(window.width() - width * scale);
  if (p.y() + height * scale > window.height() - 28) p.setY(window.height() - 28 - height * scale);
  p = {std::max(0.0, p.x()), std::max(0.0, p.y())};
  if (p != pos_) update(p);
}

BlockableOverlay::BlockableOverlay(QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content), middle_(new QWidget(this)) {
  content_->setParent(this);
  middle_->setObjectName("middleLayer");
  middle_->installEventFilter(this);
  middle_->hide();
}

void BlockableOverlay::setMiddleBlocked(bool blocked) {
  blocked_ = blocked;
  middle_->setVisible(blocked);
  if (blocked) middle_->raise();  // floating views raise themselves above it
  raiseTopView();
}

void BlockableOverlay::setTopView(QWidget* view) {
  top_ = view;
  raiseTopView();
}

void BlockableOverlay::raiseTopView() {
  if (top_) top_->raise();
}

QRect BlockableOverlay::topViewArea() const {
  if (!top_ || !top_->isVisible()) return {};
  const QRegion m = top_->mask();
  return (m.isEmpty() ? top_->rect() : m.boundingRect()).translated(top_->pos());
}

void BlockableOverlay::resizeEvent(QResizeEvent*) {
  content_->setGeometry(rect());
  middle_->setGeometry(rect());
}

bool BlockableOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == middle_ && event->type() == QEvent::MouseButtonPress && blocked_) {
    setMiddleBlocked(false);
    if (onMiddleBlocked) onMiddleBlocked();
    return true;  // swallowed: the session gets nothing
  }
  return false;
}

DraggableChatWindow::DraggableChatWindow(UiEngine& engine, BlockableOverlay& overlay, DraggableKeyPosition& position,
                                         QPointF initPos, QWidget* body, std::function<void()> onClose)
    : QFrame(&overlay), overlay_(overlay), position_(position) {
  setObjectName("chatWindow");
  setStyleSheet("#chatWindow { border: 1px solid rgb(204, 204, 204); background: palette(window); }");
  setFixedSize(kChatWindowWidth, kChatWindowHeight);
  if (!position_.isValid()) position_.update(initPos);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(1, 1, 1, 1);
  col->setSpacing(0);
  title_ = new CustomAppBar(
      [this](QPointF delta) {
        position_.update(dragged(position_.pos(), delta, overlay_.size(), size()));
        move(position_.pos().toPoint());
      },
      this);
  title_->setObjectName("chatTitle");
  title_->setFixedHeight(38);
  auto* row = new QHBoxLayout(title_);
  titleText_ = new QLabel(translate(engine, "Chat"), title_);
  titleText_->setTextFormat(Qt::PlainText);
  titleText_->setGraphicsEffect(new QGraphicsOpacityEffect(titleText_));
  row->addWidget(titleText_);
  row->addStretch();
  if (onClose) {
    auto* close = new ActionIcon(engine, "Close", QIcon(), [this, onClose] {
      QMetaObject::invokeMethod(this, onClose, Qt::QueuedConnection);
    }, 12, 32, true, title_);
    close->setObjectName("chatWindowClose");
    close->setText(QString::fromUtf8("\u2715"));
    row->setContentsMargins(row->contentsMargins().left(), 2, 2, 2);
    row->addWidget(close);
  }
  col->addWidget(title_);
  if (body != nullptr) col->addWidget(body, 1);
  title_->installEventFilter(this);
  installEventFilter(this);
  overlay_.onMiddleBlocked = [this] { setChatFocused(false); };
  refit();
  show();
  setChatFocused(true);
}

void DraggableChatWindow::setChatFocused(bool focused) {
  focused_ = focused;
  static_cast<QGraphicsOpacityEffect*>(titleText_->graphicsEffect())->setOpacity(focused ? 1.0 : 0.4);
  overlay_.setMiddleBlocked(focused);
  raise();
  overlay_.raiseTopView();
}

void DraggableChatWindow::refit() {
  position_.tryAdjust(overlay_.size(), kChatWindowWidth, kChatWindowHeight);
  move(position_.pos().toPoint());
}

bool DraggableChatWindow::eventFilter(QObject*, QEvent* event) {
  // A press anywhere in the window gives it the attention; the press goes on.
  if (event->type() == QEvent::MouseButtonPress && !focused_) setChatFocused(true);
  return false;
}

}  // namespace veltrano::ui
