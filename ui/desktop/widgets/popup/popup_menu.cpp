#include "ui/desktop/widgets/popup/popup_menu.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/desktop/widgets/popup/popup_layout.hpp"

namespace veltrano::ui {

PopupMenu::PopupMenu(std::vector<MenuEntry> entries, QWidget* overlay, PopupMenu* parentMenu)
    : QFrame(nullptr, Qt::Popup | Qt::FramelessWindowHint), entries_(std::move(entries)), overlay_(overlay),
      parent_(parentMenu) {
  setObjectName("popupMenu");
  setAttribute(Qt::WA_DeleteOnClose);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, kMenuVerticalInset, 0, kMenuVerticalInset);
  col->setSpacing(0);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const MenuEntry& e = entries_[i];
    if (e.kind == MenuEntry::Kind::divider) {
      auto* line = new QFrame(this);
      line->setFrameShape(QFrame::HLine);
      col->addWidget(line);
      items_.push_back(nullptr);
      continue;
    }
    if (e.kind == MenuEntry::Kind::widget) {
      if (e.widget)
        if (QWidget* w = e.widget(this)) col->addWidget(w);
      items_.push_back(nullptr);
      continue;
    }
    QString label = e.kind == MenuEntry::Kind::subMenu ? e.text + QStringLiteral("  \u25B8") : e.text;
    if (e.checked) label = (*e.checked ? QStringLiteral("\u2713 ") : QStringLiteral("    ")) + label;
    label.replace(QLatin1Char('&'), QStringLiteral("&&"));  // plain text, no mnemonic
    auto* b = new QPushButton(label, this);
    b->setObjectName(e.text);
    b->setFlat(true);
    b->setFixedHeight(kMenuItemHeight);
    QString style = QStringLiteral("text-align: left; padding: 0 16px;");
    if (!e.enabled) style += QStringLiteral(" color: grey;");
    else if (e.color.isValid()) style += QStringLiteral(" color: %1;").arg(e.color.name());
    b->setStyleSheet(style);
    b->installEventFilter(this);
    const int index = static_cast<int>(i);
    if (!e.trailing.isEmpty()) addTrailing(b, e, index);
    QObject::connect(b, &QPushButton::clicked, this, [this, index] { press(index); });
    col->addWidget(b);
    items_.push_back(b);
  }
  adjustSize();  // as wide as the widest item
}

void PopupMenu::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  // A frame and a shadow edge, so the menu stands off the page under it.
  QPainter p(this);
  p.setPen(palette().color(QPalette::Mid));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  p.setPen(palette().color(QPalette::Shadow));
  p.drawLine(1, height() - 1, width() - 1, height() - 1);
  p.drawLine(width() - 1, 1, width() - 1, height() - 1);
}

void PopupMenu::addTrailing(QPushButton* b, const MenuEntry& e, int index) {
  // The trailing part sits 16 right of the label, at the row's end.
  auto* row = new QHBoxLayout(b);
  row->setContentsMargins(0, 0, 8, 0);
  row->addStretch(1);
  QColor color = e.trailingColor.isValid() ? e.trailingColor : b->palette().color(QPalette::PlaceholderText);
  if (!e.enabled) color = QColor(Qt::gray);
  QFont f = b->font();
  if (e.trailingScale != 1.0 && f.pointSizeF() > 0) f.setPointSizeF(f.pointSizeF() * e.trailingScale);
  const QFontMetrics fm(f);
  const int labelWidth = QFontMetrics(b->font()).horizontalAdvance(b->text()) + 32;
  QWidget* tail = nullptr;
  if (e.trailingAction) {
    auto* t = new QToolButton(b);
    t->setText(e.trailing);
    t->setAutoRaise(true);
    t->setFont(f);
    t->setStyleSheet(QStringLiteral("border: none; color: %1;").arg(color.name()));
    t->setEnabled(e.enabled);
    QObject::connect(t, &QToolButton::clicked, this, [this, index] {
      const MenuEntry entry = entries_.at(static_cast<size_t>(index));
      entry.trailingAction();
      press(index);
    });
    tail = t;
  } else {
    auto* l = new QLabel(b);
    l->setTextFormat(Qt::PlainText);
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(color.name()));
    l->setText(fm.elidedText(e.trailing, Qt::ElideRight, kMaxTrailingWidth));
    l->setAttribute(Qt::WA_TransparentForMouseEvents);  // a click on it is the row's
    tail = l;
  }
  tail->setObjectName(QStringLiteral("trailing"));
  row->addWidget(tail);
  b->setMinimumWidth(labelWidth + 16 + tail->sizeHint().width() + 8);
}

PopupMenu::~PopupMenu() {
  if (sub_) sub_->close();
}

QPoint PopupMenu::overlayPos() const { return overlay_ ? overlay_->mapFromGlobal(pos()) : pos(); }

void PopupMenu::popupAt(QPointF anchor) {
  PopupLayoutInput in;
  in.overlay = overlay_ ? QSizeF(overlay_->size()) : QSizeF(size());
  in.position = relativeAnchor(QRectF(anchor, QSizeF(0, 0)), in.overlay);
  in.menu = size();
  const QPoint at = popupMenuPosition(in).toPoint();
  move(overlay_ ? overlay_->mapToGlobal(at) : at);
  show();
}

void PopupMenu::openSubMenu(int index) {
  const MenuEntry& e = entries_.at(static_cast<size_t>(index));
  if (e.kind != MenuEntry::Kind::subMenu || !e.enabled) return;
  if (sub_) sub_->close();
  sub_ = new PopupMenu(e.entries, overlay_, this);
  QPushButton* b = item(index);
  const QRectF itemRect(QPointF(overlayPos() + b->pos()), QSizeF(width(), b->height()));  // the full row
  const PopupLayoutInput in =
      subMenuLayout(itemRect, sub_->size(), overlay_ ? QSizeF(overlay_->size()) : QSizeF(size()));
  const QPoint at = popupMenuPosition(in).toPoint();
  sub_->move(overlay_ ? overlay_->mapToGlobal(at) : at);
  sub_->show();
}

void PopupMenu::dismissAll() {
  PopupMenu* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  root->close();  // the sub-menus close with it
}

void PopupMenu::press(int index) {
  const MenuEntry e = entries_.at(static_cast<size_t>(index));  // a copy: the menu may go
  if (e.kind == MenuEntry::Kind::subMenu) {
    openSubMenu(index);
    return;
  }
  if (!e.enabled) {  // the item still closes its menu, the button runs nothing
    dismissAll();
    return;
  }
  if (e.dismissOnClicked) {
    dismissAll();
    if (e.dismissCallback) e.dismissCallback();
  }
  if (e.action) e.action();
}

bool PopupMenu::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Enter) {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i] == watched && entries_[i].kind == MenuEntry::Kind::subMenu) openSubMenu(static_cast<int>(i));
    }
  }
  return false;
}

}  // namespace veltrano::ui
