#include "ui/desktop/widgets/popup/popup_menu.hpp"

#include <QEvent>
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
    b->setStyleSheet(e.enabled ? "text-align: left; padding: 0 16px;" : "text-align: left; padding: 0 16px; color: grey;");
    b->installEventFilter(this);
    const int index = static_cast<int>(i);
    QObject::connect(b, &QPushButton::clicked, this, [this, index] { press(index); });
    col->addWidget(b);
    items_.push_back(b);
  }
  adjustSize();  // as wide as the widest item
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
