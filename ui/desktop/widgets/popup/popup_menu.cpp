#include "ui/desktop/widgets/popup/popup_menu.hpp"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "ui/desktop/widgets/popup/popup_layout.hpp"

namespace veltrano::ui {

namespace {

// The row of an open sub-menu keeps the hover highlight while its panel shows.
void highlightRow(QPushButton* b, bool on) {
  if (b == nullptr) return;
  QColor c = b->palette().color(QPalette::WindowText);
  c.setAlphaF(0.08);
  const QString mark = QStringLiteral(" background: %1;").arg(c.name(QColor::HexArgb));
  QString style = b->styleSheet();
  const qsizetype at = style.indexOf(QStringLiteral(" background: "));
  if (at >= 0) style.truncate(at);
  if (on) style += mark;
  b->setStyleSheet(style);
}

}  // namespace

struct PopupMenu::Toggle {
  bool value = false;
  QPointer<QCheckBox> box;
  std::function<void(std::function<void(bool)>)> getter;
  std::function<void(bool, std::function<void()>)> setter;
  void set(bool v) {
    value = v;
    if (box) {
      const QSignalBlocker quiet(box);
      box->setChecked(v);
    }
  }
};

PopupMenu::PopupMenu(std::vector<MenuEntry> entries, QWidget* overlay, PopupMenu* parentMenu, MenuConfig config)
    : QFrame(nullptr, Qt::Popup | Qt::FramelessWindowHint), entries_(std::move(entries)), overlay_(overlay),
      parent_(parentMenu), config_(config), clock_(parentMenu ? parentMenu->clock_ : &systemUiClock()) {
  setObjectName("popupMenu");
  setAttribute(Qt::WA_DeleteOnClose);
  // Moves outside an open sub-menu reach it (the topmost popup takes all of
  // them): they tell its parent where the pointer rests.
  setMouseTracking(true);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setMouseTracking(true);
  scroll_->setMinimumSize(1, 1);  // the menu is as small as its rows, not as a scroll view's default
  scroll_->viewport()->setMouseTracking(true);
  scroll_->viewport()->setAutoFillBackground(false);  // the menu's own background and frame show through
  list_ = new QWidget;
  list_->setMouseTracking(true);
  auto* col = new QVBoxLayout(list_);
  col->setContentsMargins(config_.inset.value_or(QMargins(0, kMenuVerticalInset, 0, kMenuVerticalInset)));
  col->setSpacing(0);
  const auto add = [&](QWidget* row) {
    if (config_.boxWidth) row->setFixedWidth(*config_.boxWidth);
    col->addWidget(row);
  };
  toggles_.resize(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) {
    const MenuEntry& e = entries_[i];
    if (e.kind == MenuEntry::Kind::divider) {
      auto* line = new QFrame(list_);
      line->setFrameShape(QFrame::HLine);
      add(line);
      items_.push_back(nullptr);
      continue;
    }
    if (e.kind == MenuEntry::Kind::widget) {
      if (e.widget)
        if (QWidget* w = e.widget(list_)) add(w);
      items_.push_back(nullptr);
      continue;
    }
    QString label = e.kind == MenuEntry::Kind::subMenu ? e.text + QStringLiteral("  \u25B8") : e.text;
    if (e.checked && e.kind != MenuEntry::Kind::toggle)
      label = (*e.checked ? QStringLiteral("\u2713 ") : QStringLiteral("    ")) + label;
    label.replace(QLatin1Char('&'), QStringLiteral("&&"));  // plain text, no mnemonic
    auto* b = new QPushButton(label, list_);
    b->setObjectName(e.text);
    b->setFlat(true);
    b->setFocusPolicy(Qt::NoFocus);  // the menu takes the keys and moves its current row
    b->setFixedHeight(kMenuItemHeight);
    QString style = QStringLiteral("text-align: left; padding: 0 16px 0 %1px;").arg(16 + e.indent);
    // A disabled switch keeps its label as it is: only its checkbox is off.
    if (!e.enabled && e.kind != MenuEntry::Kind::toggle) style += QStringLiteral(" color: grey;");
    else if (e.color.isValid()) style += QStringLiteral(" color: %1;").arg(e.color.name());
    b->setStyleSheet(style);
    b->installEventFilter(this);
    const int index = static_cast<int>(i);
    if (e.kind == MenuEntry::Kind::toggle) addToggle(b, e, index);
    else if (!e.trailing.isEmpty() || e.trailingPicture) addTrailing(b, e, index);
    QObject::connect(b, &QPushButton::clicked, this, [this, index] { press(index); });
    add(b);
    items_.push_back(b);
  }
  scroll_->setWidget(list_);
  list_->setAutoFillBackground(false);  // setWidget turns it on
  list_->installEventFilter(this);  // paints the current row's highlight under the flat buttons
  outer->addWidget(scroll_);
  resize(list_->sizeHint());  // as wide as the widest item
  for (const auto& t : toggles_)
    if (t && t->getter) t->getter([t](bool v) { t->set(v); });
}

void PopupMenu::addToggle(QPushButton* b, const MenuEntry& e, int index) {
  auto t = std::make_shared<Toggle>();
  t->getter = e.getter;
  t->setter = e.setter;
  t->value = e.checked.value_or(false);
  auto* row = new QHBoxLayout(b);
  row->setContentsMargins(0, 0, 8, 0);
  row->addStretch(1);
  auto* box = new QCheckBox(b);
  box->setObjectName(QStringLiteral("switch"));
  box->setFocusPolicy(Qt::NoFocus);
  box->setChecked(t->value);
  box->setEnabled(e.enabled);
  t->box = box;
  QObject::connect(box, &QCheckBox::clicked, this, [this, index](bool wanted) {
    const std::shared_ptr<Toggle> toggle = toggles_.at(static_cast<size_t>(index));
    toggle->set(toggle->value);  // the box shows what the switch holds, not the click
    const MenuEntry entry = entries_.at(static_cast<size_t>(index));
    if (!entry.enabled) return;
    tryPop(entry);
    changeToggle(index, wanted);
  });
  row->addWidget(box);
  b->setMinimumWidth(QFontMetrics(b->font()).horizontalAdvance(b->text()) + 32 + 16 + box->sizeHint().width() + 8);
  toggles_.at(static_cast<size_t>(index)) = std::move(t);
}

void PopupMenu::changeToggle(int index, bool value) {
  const std::shared_ptr<Toggle> t = toggles_.at(static_cast<size_t>(index));
  if (!t || !t->setter) return;
  // The menu may be gone when the setter ends: only the switch's state is kept.
  t->setter(value, [t, value] {
    if (t->getter) {
      t->getter([t](bool now) {
        if (now != t->value) t->set(now);
      });
    } else if (value != t->value) {
      t->set(value);
    }
  });
}

QCheckBox* PopupMenu::toggleBox(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= toggles_.size() || !toggles_[static_cast<size_t>(index)]) return nullptr;
  return toggles_[static_cast<size_t>(index)]->box;
}

void PopupMenu::paintEvent(QPaintEvent* event) {
  QFrame::paintEvent(event);
  // A frame and a shadow edge, so the menu stands off the page under it.
  QPainter p(this);
  p.setPen(config_.border.isValid() ? config_.border : palette().color(QPalette::Mid));
  if (config_.radius > 0) {
    p.setRenderHint(QPainter::Antialiasing);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), config_.radius, config_.radius);
    return;  // a straight shadow edge would cross the rounded corners
  }
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  p.setPen(palette().color(QPalette::Shadow));
  p.drawLine(1, height() - 1, width() - 1, height() - 1);
  p.drawLine(width() - 1, 1, width() - 1, height() - 1);
}

void PopupMenu::resizeEvent(QResizeEvent* event) {
  QFrame::resizeEvent(event);
  if (config_.radius <= 0) return;
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), config_.radius, config_.radius);
  setMask(QRegion(shape.toFillPolygon().toPolygon()));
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
    if (e.trailingPicture) l->setPixmap(e.trailingPicture(fm.height(), color));
    else l->setText(fm.elidedText(e.trailing, Qt::ElideRight, kMaxTrailingWidth));
    l->setAttribute(Qt::WA_TransparentForMouseEvents);  // a click on it is the row's
    tail = l;
  }
  tail->setObjectName(QStringLiteral("trailing"));
  row->addWidget(tail);
  b->setMinimumWidth(labelWidth + 16 + tail->sizeHint().width() + 8);
}

PopupMenu::~PopupMenu() {
  cancelHoverTimer();
  if (sub_) sub_->close();
}

QPoint PopupMenu::overlayPos() const { return overlay_ ? overlay_->mapFromGlobal(pos()) : pos(); }

QRectF PopupMenu::visibleOverlay(QPointF anchor) const {
  if (!overlay_) return QRectF(QPointF(0, 0), QSizeF(size()));
  const QRectF whole(QPointF(0, 0), QSizeF(overlay_->size()));
  QScreen* screen = QGuiApplication::screenAt(overlay_->mapToGlobal(anchor.toPoint()));
  if (screen == nullptr) screen = overlay_->screen();
  if (screen == nullptr) return whole;
  const QRect g = screen->availableGeometry();
  const QRectF visible = whole & QRectF(QPointF(overlay_->mapFromGlobal(g.topLeft())), QSizeF(g.size()));
  return visible.isEmpty() ? whole : visible;
}

void PopupMenu::fitHeight(QRectF visible) {
  const QSize natural = list_->sizeHint();
  if (natural.height() <= visible.height()) {
    resize(natural);
    return;
  }
  resize(natural.width() + scroll_->verticalScrollBar()->sizeHint().width(), static_cast<int>(visible.height()));
}

void PopupMenu::popupAt(QPointF anchor) {
  const QRectF visible = visibleOverlay(anchor);
  fitHeight(visible);
  PopupLayoutInput in;
  in.overlay = overlay_ ? QSizeF(overlay_->size()) : QSizeF(size());
  in.position = relativeAnchor(QRectF(anchor, QSizeF(0, 0)), in.overlay);
  in.menu = size();
  in.screen = visible;
  const QPoint at = popupMenuPosition(in).toPoint();
  move(overlay_ ? overlay_->mapToGlobal(at) : at);
  show();
}

PopupMenu* PopupMenu::subMenu() const { return sub_ && sub_->isVisible() ? sub_.data() : nullptr; }

QRect PopupMenu::globalItemRect(int index) const {
  const QPushButton* b = items_.at(static_cast<size_t>(index));
  return b ? QRect(b->mapToGlobal(QPoint(0, 0)), b->size()) : QRect();
}

QRect PopupMenu::globalListRect() const {
  const QWidget* v = scroll_->viewport();
  return QRect(v->mapToGlobal(QPoint(0, 0)), v->size()) & QRect(list_->mapToGlobal(QPoint(0, 0)), list_->size());
}

void PopupMenu::openSubMenu(int index) {
  cancelHoverTimer();
  if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return;
  const MenuEntry& e = entries_[static_cast<size_t>(index)];
  if (e.kind != MenuEntry::Kind::subMenu || !e.enabled || e.entries.empty()) return;
  if (subMenu() && subIndex_ == index) return;
  closeSubMenu();
  if (QApplication::activePopupWidget() != this) return;  // another popup lies above this menu
  auto* sub = new PopupMenu(e.entries, overlay_, this, config_);
  const QRect g = globalItemRect(index);  // the full row
  const QRectF item(overlay_ ? QPointF(overlay_->mapFromGlobal(g.topLeft())) : QPointF(g.topLeft()), QSizeF(g.size()));
  const QRectF visible = visibleOverlay(item.center());
  sub->fitHeight(visible);
  const PopupLayoutInput in =
      subMenuLayout(item, sub->size(), overlay_ ? QSizeF(overlay_->size()) : QSizeF(size()), {}, visible);
  const QPoint at = popupMenuPosition(in).toPoint();
  sub->move(overlay_ ? overlay_->mapToGlobal(at) : at);
  sub_ = sub;
  subIndex_ = index;
  highlightRow(items_[static_cast<size_t>(index)], true);
  sub->show();
}

void PopupMenu::closeSubMenu() {
  cancelHoverTimer();
  if (sub_) {
    sub_->closeSubMenu();
    sub_->close();
  }
  if (subIndex_ >= 0) highlightRow(items_[static_cast<size_t>(subIndex_)], false);
  sub_ = nullptr;
  subIndex_ = -1;
}

void PopupMenu::cancelHoverTimer() {
  if (hoverTimer_ != 0) clock_->cancel(hoverTimer_);
  hoverTimer_ = 0;
}

void PopupMenu::hoverTrigger(int index, bool entering) {
  const MenuEntry& e = entries_.at(static_cast<size_t>(index));
  if (e.kind != MenuEntry::Kind::subMenu || !e.enabled || (subMenu() && subIndex_ == index)) return;
  cancelHoverTimer();
  if (entering) hoverTimer_ = clock_->after(kSubMenuOpenDelayMs, [this, index] {
    hoverTimer_ = 0;
    openSubMenu(index);
  });
}

void PopupMenu::subHover(QPoint global) {
  if (!subMenu()) return;
  const bool overPanel = sub_->frameGeometry().contains(global);
  if (!overPanel && globalListRect().contains(global) && !globalItemRect(subIndex_).contains(global)) {
    if (hoverTimer_ == 0) hoverTimer_ = clock_->after(kSubMenuCloseDelayMs, [this] {
      hoverTimer_ = 0;
      closeSubMenu();
    });
  } else {
    cancelHoverTimer();
  }
}

bool PopupMenu::subPress(QPoint global) {
  if (!frameGeometry().contains(global)) return parent_ != nullptr && parent_->subPress(global);
  if (subMenu() && globalListRect().contains(global) && !globalItemRect(subIndex_).contains(global)) closeSubMenu();
  return true;
}

void PopupMenu::dismissAll() {
  PopupMenu* root = this;
  while (root->parent_ != nullptr) root = root->parent_;
  root->closeSubMenu();
  root->close();
}

bool PopupMenu::tryPop(const MenuEntry& e) {
  if (!e.dismissOnClicked) return false;
  dismissAll();
  if (e.dismissCallback) e.dismissCallback();
  return true;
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
  if (e.kind == MenuEntry::Kind::toggle) {
    const bool next = !toggles_.at(static_cast<size_t>(index))->value;
    tryPop(e);
    changeToggle(index, next);
    return;
  }
  tryPop(e);
  if (e.action) e.action();
}

bool PopupMenu::navigable(int index) const {
  if (index < 0 || static_cast<size_t>(index) >= items_.size() || items_[static_cast<size_t>(index)] == nullptr)
    return false;
  const MenuEntry& e = entries_[static_cast<size_t>(index)];
  return e.kind != MenuEntry::Kind::subMenu || e.enabled;  // a disabled sub-menu row stays transparent
}

void PopupMenu::setCurrent(int index, bool byKey) {
  if (!navigable(index)) index = -1;
  if (index == current_ && byKey == currentByKey_) return;
  current_ = index;
  currentByKey_ = byKey && index >= 0;
  if (index >= 0) scroll_->ensureWidgetVisible(items_[static_cast<size_t>(index)], 0, 0);
  list_->update();
}

void PopupMenu::stepCurrent(int by) {
  const int n = static_cast<int>(items_.size());
  int at = current_;
  for (int tried = 0; tried < n; ++tried) {
    at = at < 0 ? (by > 0 ? 0 : n - 1) : (at + by + n) % n;
    if (navigable(at)) {
      setCurrent(at, true);
      return;
    }
  }
}

void PopupMenu::paintCurrent() {
  const QPushButton* b = current_ >= 0 ? items_[static_cast<size_t>(current_)] : nullptr;
  if (b == nullptr) return;
  QColor c = palette().color(QPalette::WindowText);
  c.setAlphaF(currentByKey_ ? 0.10 : 0.08);  // focused rows a little stronger than hovered ones
  QPainter(list_).fillRect(b->geometry(), c);
}

bool PopupMenu::eventFilter(QObject* watched, QEvent* event) {
  const QEvent::Type type = event->type();
  if (watched == list_) {
    if (type == QEvent::Paint) paintCurrent();
    return false;
  }
  if (type == QEvent::Enter || type == QEvent::Leave) {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i] != watched) continue;
      const int index = static_cast<int>(i);
      hoverTrigger(index, type == QEvent::Enter);
      if (type == QEvent::Enter) setCurrent(index, false);
      else if (current_ == index && !currentByKey_) setCurrent(-1, false);
    }
    // The pointer is over this panel: its parent keeps it open.
    if (type == QEvent::Enter && parent_ != nullptr) parent_->cancelHoverTimer();
  }
  return false;
}

void PopupMenu::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  const bool onSubMenu =
      current_ >= 0 && entries_[static_cast<size_t>(current_)].kind == MenuEntry::Kind::subMenu;
  if (key == Qt::Key_Escape) {
    dismissAll();
  } else if (key == Qt::Key_Down || key == Qt::Key_Up) {
    stepCurrent(key == Qt::Key_Down ? 1 : -1);
  } else if ((key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space ||
              (key == Qt::Key_Right && onSubMenu)) && current_ >= 0) {
    const int index = current_;
    if (onSubMenu) {
      openSubMenu(index);
      if (PopupMenu* sub = subMenu()) sub->stepCurrent(1);
    } else {
      press(index);  // the menu may be gone after this
    }
  } else if (key == Qt::Key_Left && parent_ != nullptr) {
    parent_->closeSubMenu();  // back to the row it opened from
  } else {
    QFrame::keyPressEvent(event);
    return;
  }
  event->accept();
}

void PopupMenu::mouseMoveEvent(QMouseEvent* event) {
  if (parent_ != nullptr) parent_->subHover(event->globalPosition().toPoint());
  QFrame::mouseMoveEvent(event);
}

void PopupMenu::mousePressEvent(QMouseEvent* event) {
  if (rect().contains(event->position().toPoint())) {
    QFrame::mousePressEvent(event);
    return;
  }
  // Outside the topmost popup: a press in a menu it came from is that
  // menu's; anywhere else it closes the whole menu.
  event->accept();
  if (parent_ != nullptr && parent_->subPress(event->globalPosition().toPoint())) return;
  dismissAll();
}

}  // namespace veltrano::ui
