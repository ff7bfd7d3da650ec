#include "ui/desktop/widgets/tabbar/desktop_tab.hpp"
#include "ui/desktop/widgets/tabbar/window_buttons.hpp"

#include <QApplication>
#include <QFontMetrics>
#include <QTextDocument>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWidgetAction>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/foreign_text.hpp"
#include "ui/common/host_window.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/desktop/widgets/shared_views.hpp"
#include "ui/common/theme.hpp"
#include "ui/common/window_controls.hpp"
#include "ui/common/window_frames.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/common/state_global.hpp"
#include "ui/common/multi_window_manager.hpp"

Q_LOGGING_CATEGORY(lcTabbar, "veltrano.ui.tabbar")

namespace veltrano::ui {
namespace {

constexpr int kIconSize = 18;
constexpr double kVisibleFraction = 0.75;
constexpr int kStartupMaximizedCheckMs = 500;
constexpr int kWheelDebounceMs = 50;
constexpr int kRightMenuLifeMs = 300'000;

// The icon's shape in one colour.
QPixmap tinted(const QIcon& icon, const QColor& color) { return svgColor(icon.pixmap(kIconSize, kIconSize), color); }

QIcon paintedIcon(const std::function<void(QPainter&)>& draw, int size) {
  QPixmap pm(size, size);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  draw(p);
  return QIcon(pm);
}

// One entry of the hidden-tab drop-down, 32 pixels high; a tab with its own
// close callback shows a close icon while the pointer is over the entry.
class DropDownEntry final : public QWidget {
 public:
  DropDownEntry(const QString& text, std::function<void()> choose, std::function<void()> close)
      : choose_(std::move(choose)) {
    setObjectName("dropDownEntry");
    setFixedHeight(32);
    setMinimumWidth(160);
    setAttribute(Qt::WA_Hover);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 0, 6, 0);
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    row->addWidget(label, 1);
    if (close) {
      close_ = new QToolButton();
      close_->setObjectName("dropDownClose");
      close_->setText(QString::fromUtf8("\u2715"));
      close_->setAutoRaise(true);
      close_->setCursor(Qt::PointingHandCursor);
      close_->setStyleSheet("QToolButton:hover { color: #FF0000; }");
      close_->setVisible(false);
      connect(close_, &QToolButton::clicked, this, [close] { close(); });
      row->addWidget(close_);
    }
  }

 protected:
  void enterEvent(QEnterEvent*) override {
    if (close_) close_->setVisible(true);
  }
  void leaveEvent(QEvent*) override {
    if (close_) close_->setVisible(false);
  }
  void mouseReleaseEvent(QMouseEvent* e) override {
    if (e->button() == Qt::LeftButton) choose_();
  }

 private:
  std::function<void()> choose_;
  QToolButton* close_ = nullptr;
};

// Hands on where each press on the watched widget landed.
class PressRecorder final : public QObject {
 public:
  PressRecorder(QObject* parent, std::function<void(QPoint)> pressed) : QObject(parent), pressed_(std::move(pressed)) {}
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::MouseButtonPress) pressed_(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
    return false;
  }

 private:
  std::function<void(QPoint)> pressed_;
};

}  // namespace

// One tab of the strip; it takes its own clicks and drags, so they never
// move the window.
class TabItem final : public QWidget {
 public:
  TabItem(const TabInfo& tab, const QString& label, bool selected, bool showDivider, bool mainWindow, int height,
          const DesktopTabOptions& options, std::function<void()> onTap, std::function<void()> onClose,
          std::function<void(QPoint)> onMenu)
      : key_(tab.key), selected_(selected), closable_(tab.closable), border_(options.selectedBorderColor),
        onTap_(std::move(onTap)), onClose_(std::move(onClose)), onMenu_(std::move(onMenu)) {
    setObjectName("tabItem");
    setProperty("tabKey", tab.key);
    setProperty("selected", selected);
    setFixedHeight(height);
    setAttribute(Qt::WA_Hover);
    const TabbarTheme& theme = MyTheme::current().tabbar;
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 0, 0, 0);
    row->setSpacing(0);
    if (!tab.selectedIcon.isNull() && !tab.unselectedIcon.isNull()) {
      auto* icon = new QLabel();
      icon->setObjectName("tabIcon");
      icon->setPixmap(tinted(selected ? tab.selectedIcon : tab.unselectedIcon,
                             selected ? theme.selectedTabIconColor : theme.unselectedTabIconColor));
      row->addWidget(icon);
      row->addSpacing(5);
    }
    if (options.labelLeading) {
      if (QWidget* before = options.labelLeading(tab.key)) row->addWidget(before);
    }
    auto* text = new QLabel();
    text->setObjectName("tabLabel");
    text->setTextFormat(Qt::PlainText);
    text->setProperty("selected", selected);
    text->setText(QFontMetrics(text->font()).elidedText(foreignText(label), Qt::ElideRight, options.maxLabelWidth));
    text->setMaximumWidth(options.maxLabelWidth);
    QPalette pal = text->palette();
    pal.setColor(QPalette::WindowText, selected ? theme.selectedTextColor : theme.unselectedTextColor);
    text->setPalette(pal);
    if (options.tooltip) text->setToolTip(plainToolTip(options.tooltip(tab.key)));
    else if (!mainWindow) text->setToolTip(plainToolTip(label));
    row->addWidget(text);
    if (options.labelTrailing) {
      if (QWidget* after = options.labelTrailing(tab.key)) {
        row->addSpacing(4);
        row->addWidget(after);
      }
    }
    row->addSpacing(10);
    close_ = new QToolButton();
    close_->setObjectName("tabClose");
    close_->setFixedSize(18, 18);
    close_->setAutoRaise(true);
    close_->setIcon(paintedIcon(
        [&](QPainter& p) {
          p.setPen(QPen(selected ? theme.selectedIconColor : theme.unselectedIconColor, 1.6));
          p.drawLine(5, 5, 13, 13);
          p.drawLine(13, 5, 5, 13);
        },
        18));
    close_->setVisible(false);
    row->addWidget(close_);
    row->addSpacing(5);
    connect(close_, &QToolButton::clicked, this, [this] {
      auto c = onClose_;
      c();
    });
    auto* divider = new QWidget(this);  // parented before shown: a parentless shown widget is a window of its own
    divider->setObjectName("tabDivider");
    divider->setFixedWidth(1);
    divider->setAutoFillBackground(true);
    QPalette dp = divider->palette();
    dp.setColor(QPalette::Window, theme.dividerColor);
    divider->setPalette(dp);
    divider->setContentsMargins(0, 10, 0, 10);
    divider->setVisible(showDivider);
    auto* dividerBox = new QVBoxLayout();
    dividerBox->setContentsMargins(0, 10, 0, 10);
    dividerBox->addWidget(divider);
    row->addLayout(dividerBox);
  }
  const QString& key() const { return key_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!selected_) return;
    QPainter p(this);
    // The theme of now: a tab built before a switch of theme would keep the
    // old one's background under the new one's label colour.
    p.fillRect(rect(), MyTheme::current().tabbar.selectedTabBackgroundColor);
    if (border_) p.fillRect(QRect(0, height() - 1, width(), 1), *border_);
  }
  void enterEvent(QEnterEvent*) override { close_->setVisible(closable_); }
  void leaveEvent(QEvent*) override { close_->setVisible(false); }
  void mousePressEvent(QMouseEvent* e) override {
    e->accept();
    if (e->button() == Qt::RightButton && onMenu_) onMenu_(e->globalPosition().toPoint());
  }
  void mouseMoveEvent(QMouseEvent* e) override { e->accept(); }
  void mouseReleaseEvent(QMouseEvent* e) override {
    e->accept();
    if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) {
      auto t = onTap_;
      t();
    }
  }

 private:
  QString key_;
  bool selected_;
  bool closable_;
  std::optional<QColor> border_;
  std::function<void()> onTap_, onClose_;
  std::function<void(QPoint)> onMenu_;
  QToolButton* close_ = nullptr;
};

ActionIcon::ActionIcon(UiEngine& engine, const QString& message, const QIcon& icon, std::function<void()> onTap,
                       int iconSize, int boxSize, bool isClose, QWidget* parent)
    : QToolButton(parent) {
  setObjectName("actionIcon");
  setProperty("isClose", isClose);
  if (!message.isEmpty()) setToolTip(translate(engine, message));
  setIcon(icon);
  setIconSize(QSize(iconSize, iconSize));
  setFixedSize(boxSize, boxSize);
  setAutoRaise(true);
  setFocusPolicy(Qt::NoFocus);
  setEnabled(static_cast<bool>(onTap));
  if (onTap) connect(this, &QToolButton::clicked, this, [onTap] { onTap(); });
}

ActionIcon* makeAddButton(UiEngine& engine, QWidget* parent) {
  const QColor color = MyTheme::current().tabbar.unselectedIconColor;
  QIcon plus = paintedIcon(
      [color](QPainter& p) {
        p.setPen(QPen(color, 1.5));
        p.drawLine(6, 1, 6, 11);
        p.drawLine(1, 6, 11, 6);
      },
      12);
  UiEngine* e = &engine;
  auto* b = new ActionIcon(engine, "New Connection", plus, [e] {
    e->manager().call(WindowType::Main, "main_window_on_top", QVariantMap());
  }, 12, 27, false, parent);
  b->setObjectName("addButton");
  return b;
}

DesktopTab::DesktopTab(UiEngine& engine, DesktopTabController& controller, DesktopTabOptions options, QWidget* parent)
    : QWidget(parent), engine_(engine), controller_(controller), options_(std::move(options)),
      fullScreenTimer_(*engine.clock) {
  setObjectName("desktopTab");
  if (!parent) setWindowFlag(Qt::FramelessWindowHint);  // our own window buttons sit at the bar's right end
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);

  const bool slim = controller_.tabType() == DesktopTabType::main || controller_.tabType() == DesktopTabType::install;
  bar_ = new QWidget();
  bar_->setObjectName("tabBar");
  bar_->setFixedHeight(slim ? 27 : 28);
  auto* row = new QHBoxLayout(bar_);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);

  strip_ = new QScrollArea();
  strip_->setObjectName("tabStrip");
  strip_->setFrameShape(QFrame::NoFrame);
  strip_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  strip_->setWidgetResizable(true);
  stripContent_ = new QWidget();
  stripContent_->setObjectName("tabStripContent");
  stripLayout_ = new QHBoxLayout(stripContent_);
  stripLayout_->setContentsMargins(0, 0, 0, 0);
  stripLayout_->setSpacing(0);
  stripLayout_->addStretch(1);
  strip_->setWidget(stripContent_);
  row->addWidget(strip_, 1);
  row->addSpacing(10);
  connect(strip_->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { updateVisibility(); });
  for (QObject* o : {static_cast<QObject*>(strip_->viewport()), static_cast<QObject*>(stripContent_)})
    o->installEventFilter(this);

  const QColor arrowColor = MyTheme::current().tabbar.unselectedIconColor;
  QIcon arrow = paintedIcon(
      [arrowColor](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(arrowColor);
        p.drawPolygon(QPolygonF({QPointF(2, 4), QPointF(10, 4), QPointF(6, 9)}));
      },
      12);
  dropDown_ = new ActionIcon(engine_, QString(), arrow, [this] {
    if (dropDownMenu_) dropDownMenu_->close();
    auto* menu = new QMenu(this);
    menu->setObjectName("tabDropDownMenu");
    menu->setAttribute(Qt::WA_DeleteOnClose);
    dropDownMenu_ = menu;
    const QStringList entries = dropDownEntries();
    int n = 0;
    for (size_t i = 0; i < controller_.tabs().size(); ++i) {
      const TabInfo& tab = controller_.tabs()[i];
      const QString key = tab.key;
      if (std::find(invisibleKeys_.begin(), invisibleKeys_.end(), key) == invisibleKeys_.end()) continue;
      QPointer<QMenu> guard = menu;
      auto choose = [this, key, guard] {
        controller_.jumpToByKey(key);
        if (guard) guard->close();
      };
      std::function<void()> close;
      if (tab.onClose)
        close = [onClose = tab.onClose, guard] {
          if (guard) guard->close();
          onClose();
        };
      auto* action = new QWidgetAction(menu);
      action->setDefaultWidget(new DropDownEntry(entries.value(n++), choose, close));
      menu->addAction(action);
    }
    // The menu opens where the button was pressed.
    menu->popup(dropDownPressAt_.value_or(dropDown_->mapToGlobal(QPoint(0, dropDown_->height()))));
  }, 12, 27);
  dropDown_->setObjectName("tabDropDown");
  dropDown_->installEventFilter(new PressRecorder(dropDown_, [this](QPoint at) { dropDownPressAt_ = at; }));
  row->addWidget(dropDown_);
  if (options_.tail) row->addWidget(options_.tail);
  row->addWidget(makeWindowButtons(engine_, slim ? 27 : 28,
                                   {.minimize = [this] { windowControls(engine_).minimize(); },
                                    .toggleMaximize =
                                        [this] {
                                          const bool m = toggleMaximize();
                                          engine_.stateGlobal().setMaximized(m);
                                        },
                                    .close = [this] { closeWindow(); },
                                    .showMaximize = options_.showMaximize}));
  col->addWidget(bar_);
  barDivider_ = new QWidget(this);
  barDivider_->setObjectName("tabBarDivider");
  barDivider_->setFixedHeight(1);
  barDivider_->setVisible(slim);
  col->addWidget(barDivider_);

  pages_ = new QStackedWidget();
  pages_->setObjectName("pageArea");
  if (controller_.tabType() == DesktopTabType::remoteScreen) pages_->setStyleSheet("QStackedWidget#pageArea { background: black; }");
  col->addWidget(pages_, 1);

  connect(&controller_, &DesktopTabController::changed, this, &DesktopTab::onChanged);
  // Full screen shows the page alone.
  connect(&engine_.stateGlobal(), &StateGlobal::fullscreenChanged, this, [this] {
    bar_->setVisible(engine_.stateGlobal().showTabBar());
    barDivider_->setVisible(bar_->isVisibleTo(this) && (controller_.tabType() == DesktopTabType::main ||
                                                        controller_.tabType() == DesktopTabType::install));
  });
  connect(&controller_, &DesktopTabController::pageSwitchRequested, this, [this](int index) {
    const auto& tabs = controller_.tabs();
    if (index < 0 || index >= static_cast<int>(tabs.size())) return;
    if (QWidget* page = tabs[static_cast<size_t>(index)].page) pages_->setCurrentWidget(page);
    for (TabItem* item : items_)
      if (item->key() == tabs[static_cast<size_t>(index)].key) strip_->ensureWidgetVisible(item, 0, 0);
  });
  startupCheck_ = engine_.clock->after(kStartupMaximizedCheckMs, [this] {
    startupCheck_ = 0;
    const bool m = windowControls(engine_).isMaximized();
    if (!isMainType()) qCInfo(lcTabbar) << "isMaximized" << m;
    if (m != engine_.stateGlobal().isMaximized()) engine_.stateGlobal().setMaximized(m);
  });
  hostListener_ = engine_.host().addEventListener(engine_.ownWindowId(), [this](WindowEvent e) {
    switch (e) {
      case WindowEvent::Minimize: handleWindowEvent(QStringLiteral("minimize")); break;
      case WindowEvent::Restore: handleWindowEvent(QStringLiteral("restore")); break;
      case WindowEvent::Maximize: handleWindowEvent(QStringLiteral("maximize")); break;
      case WindowEvent::Unmaximize: handleWindowEvent(QStringLiteral("unmaximize")); break;
      case WindowEvent::Moved:
      case WindowEvent::Resized:
        // A window is placed and sized before it shows: that is no frame of its own.
        if (QWidget* w = engine_.window(); w != nullptr && w->isVisible())
          handleWindowEvent(e == WindowEvent::Moved ? QStringLiteral("moved") : QStringLiteral("resized"));
        break;
      case WindowEvent::Close:
      case WindowEvent::Focus:
      case WindowEvent::Blur: break;
    }
  });
  onChanged();
  // A bar built anew around its controller (a window rebuild) opens on the
  // selected tab, not on the first page it holds.
  const auto& tabs = controller_.tabs();
  const int selected = controller_.selected();
  if (selected >= 0 && selected < static_cast<int>(tabs.size()) && tabs[static_cast<size_t>(selected)].page)
    pages_->setCurrentWidget(tabs[static_cast<size_t>(selected)].page);
}

DesktopTab::~DesktopTab() {
  engine_.host().removeEventListener(engine_.ownWindowId(), hostListener_);
  for (auto id : {wheelTimer_, startupCheck_, closeDelay_, menuTimer_})
    if (id != 0) engine_.clock->cancel(id);
}

bool DesktopTab::isMainType() const {
  const auto t = controller_.tabType();
  return t == DesktopTabType::main || t == DesktopTabType::cm || t == DesktopTabType::install;
}

QString DesktopTab::labelOf(const TabInfo& tab) const {
  if (options_.labelGetter) return options_.labelGetter(tab.label);
  if (controller_.tabType() == DesktopTabType::main) return translate(engine_, tab.label);
  return tab.label;
}

void DesktopTab::rebuild() { onChanged(); }

void DesktopTab::onChanged() {
  const auto& tabs = controller_.tabs();
  bar_->setVisible(engine_.stateGlobal().showTabBar());
  barDivider_->setVisible(bar_->isVisibleTo(this) && (controller_.tabType() == DesktopTabType::main ||
                                                      controller_.tabType() == DesktopTabType::install));
  for (TabItem* item : items_) item->deleteLater();
  items_.clear();
  const auto type = controller_.tabType();
  const bool hideItems = (type == DesktopTabType::main && tabs.size() == 1) || type == DesktopTabType::install;
  const bool slim = type == DesktopTabType::main || type == DesktopTabType::install;
  const int selected = controller_.selected();
  if (!hideItems) {
    for (size_t i = 0; i < tabs.size(); ++i) {
      const int index = static_cast<int>(i);
      const bool isSelected = index == selected;
      const bool nextSelected = index + 1 == selected;
      const QString key = tabs[i].key;
      auto onTap = [this, key] {
        const int at = controller_.indexOf(key);
        if (at < 0) return;
        auto tap = controller_.tabs()[static_cast<size_t>(at)].onTap;
        controller_.jumpTo(at, true);
        if (tap) tap();
      };
      auto onClose = [this, key] {
        const int at = controller_.indexOf(key);
        if (at < 0) return;
        auto close = controller_.tabs()[static_cast<size_t>(at)].onClose;
        if (close)
          close();
        else
          controller_.remove(at);
      };
      std::function<void(QPoint)> onMenu;
      if (options_.tabMenuBuilder) onMenu = [this, key](QPoint at) { showRightMenu(key, at); };
      auto* item = new TabItem(tabs[i], labelOf(tabs[i]), isSelected, !isSelected && !nextSelected,
                               type == DesktopTabType::main, slim ? 27 : 28, options_, onTap, onClose, onMenu);
      stripLayout_->insertWidget(index, item);
      items_.push_back(item);
    }
  }
  // The page cache is keyed by tab key: pages of tabs still open stay alive.
  std::map<QString, QPointer<QWidget>> next;
  for (const auto& tab : tabs) {
    if (!tab.page) continue;
    auto it = pageCache_.find(tab.key);
    if (it == pageCache_.end() || it->second != tab.page) pages_->addWidget(tab.page);
    next[tab.key] = tab.page;
  }
  for (auto& [key, page] : pageCache_) {
    if (page && (next.find(key) == next.end() || next[key] != page)) {
      pages_->removeWidget(page);
      page->deleteLater();  // the removed tab's page goes with it
    }
  }
  pageCache_ = std::move(next);
  stripContent_->adjustSize();
  updateVisibility();
}

void DesktopTab::showRightMenu(const QString& key, QPoint at) {
  if (rightMenu_) rightMenu_->close();  // at most one at a time
  if (menuTimer_ != 0) engine_.clock->cancel(menuTimer_);
  menuTimer_ = 0;
  QMenu* menu = options_.tabMenuBuilder ? options_.tabMenuBuilder(key) : nullptr;
  if (!menu) return;
  menu->setAttribute(Qt::WA_DeleteOnClose);
  rightMenu_ = menu;
  menu->popup(at);
  menuTimer_ = engine_.clock->after(kRightMenuLifeMs, [this] {
    menuTimer_ = 0;
    if (rightMenu_) rightMenu_->close();
  });
}

void DesktopTab::updateVisibility() {
  // Positions from the strip's own layout (items side by side at their size
  // hints), so the answer does not wait for the layout pass.
  const int left = strip_->horizontalScrollBar()->value();
  const int right = left + strip_->viewport()->width();
  int x = 0;
  for (TabItem* item : items_) {
    const int w = item->sizeHint().width();
    const int shown = std::max(0, std::min(x + w, right) - std::max(x, left));
    x += w;
    if (w <= 0) continue;
    const double visible = static_cast<double>(shown) / w;
    auto at = std::find(invisibleKeys_.begin(), invisibleKeys_.end(), item->key());
    if (visible < kVisibleFraction) {
      if (at == invisibleKeys_.end()) invisibleKeys_.push_back(item->key());
    } else if (at != invisibleKeys_.end()) {
      invisibleKeys_.erase(at);
    }
  }
  // Keys that no longer name a tab are dropped.
  std::erase_if(invisibleKeys_, [&](const QString& k) { return controller_.indexOf(k) < 0; });
  dropDown_->setVisible(dropDownShown());
}

bool DesktopTab::dropDownShown() const {
  const auto t = controller_.tabType();
  const bool kind = t == DesktopTabType::remoteScreen || t == DesktopTabType::fileTransfer ||
                    t == DesktopTabType::viewCamera || t == DesktopTabType::portForward || t == DesktopTabType::cm;
  return kind && controller_.length() >= 2 && !invisibleKeys_.empty();
}

QStringList DesktopTab::dropDownEntries() const {
  QStringList out;
  const auto& tabs = controller_.tabs();
  for (size_t i = 0; i < tabs.size(); ++i) {
    if (std::find(invisibleKeys_.begin(), invisibleKeys_.end(), tabs[i].key) == invisibleKeys_.end()) continue;
    const QString name = options_.labelGetter ? options_.labelGetter(tabs[i].key) : tabs[i].label;
    out << QString("%1. %2").arg(i + 1).arg(name);
  }
  return out;
}

void DesktopTab::tapBar() {
  if (isIncomingOnly(engine_) && controller_.tabType() == DesktopTabType::main &&
      controller_.selected() == 0)
    return;
  if (!options_.showMaximize) return;
  const qint64 now = engine_.clock->nowMs();
  const int asked = doubleClickTimeMs(engine_);
  const int doubleClick = asked > 0 ? asked : 500;  // a core without the answer: the usual 500 ms
  const bool isDouble = lastTapMs_ && now - *lastTapMs_ < doubleClick;
  lastTapMs_ = now;
  if (isDouble) {
    const bool m = toggleMaximize();
    engine_.stateGlobal().setMaximized(m);
  }
}

bool DesktopTab::toggleMaximize() {
  WindowControls& w = windowControls(engine_);
  if (w.isMaximized()) {
    w.unmaximize();
    return false;
  }
  w.maximize();
  return true;
}

bool DesktopTab::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Resize:
      if (watched == strip_->viewport()) updateVisibility();
      return false;
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {  // the second press of a double-click comes as this
      auto* e = static_cast<QMouseEvent*>(event);
      if (e->button() == Qt::LeftButton) pressAt_ = e->globalPosition().toPoint();
      dragging_ = false;
      return false;
    }
    case QEvent::MouseMove: {
      auto* e = static_cast<QMouseEvent*>(event);
      if (pressAt_ && !dragging_ &&
          (e->globalPosition().toPoint() - *pressAt_).manhattanLength() >= QApplication::startDragDistance()) {
        dragging_ = true;
        windowControls(engine_).startDragging();
      }
      return false;
    }
    case QEvent::MouseButtonRelease: {
      // The strip leaves the event to its viewport, which is watched too: the
      // first of the two takes the click.
      if (!pressAt_) return false;
      const bool wasDrag = dragging_;
      pressAt_.reset();
      dragging_ = false;
      if (wasDrag) {
        windowControls(engine_).setMovable(false);
      } else if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        tapBar();
      }
      return false;
    }
    case QEvent::Wheel: {
      auto* e = static_cast<QWheelEvent*>(event);
      if (strip_->horizontalScrollBar()->maximum() <= 0) return false;
      wheelPending_ = e->angleDelta().y() / 8.0;  // the last event of a burst wins
      if (wheelTimer_ != 0) engine_.clock->cancel(wheelTimer_);
      wheelTimer_ = engine_.clock->after(kWheelDebounceMs, [this] {
        wheelTimer_ = 0;
        auto* bar = strip_->horizontalScrollBar();
        bar->setValue(bar->value() + static_cast<int>(2.5 * -wheelPending_));
      });
      return true;
    }
    default:
      return false;
  }
}

QString tablabelGetter(UiEngine& engine, const QString& peerId) {
  const QString alias = peerOption(engine, peerId, "alias");
  return getDesktopTabLabel(engine, peerId, alias);
}

QLabel* unreadMessageCountBadge(int count, QWidget* parent) {
  auto* badge = new QLabel(parent);
  badge->setObjectName("unreadBadge");
  badge->setTextFormat(Qt::PlainText);
  badge->setAlignment(Qt::AlignCenter);
  badge->setText(QString::number(count));
  badge->setMinimumSize(16, 16);
  badge->setStyleSheet("background: #f44336; color: white; border-radius: 8px; padding: 0 4px; font-size: 10px;");
  badge->setVisible(count > 0);
  return badge;
}

}  // namespace veltrano::ui
