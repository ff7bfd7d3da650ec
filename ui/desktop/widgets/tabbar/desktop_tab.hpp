// DesktopTab, the frame of every desktop window: a bar of tabs on top (the
// tab strip, the window action panel with the hidden-tab drop-down and a
// tail, then the frameless window's minimise, maximise and close buttons at
// the right end) and the page of the selected tab below.
// It draws a DesktopTabController, moves and maximises the window from the
// empty part of the bar, follows the window's events and runs the close of
// the window. ActionIcon and AddButton are the bar's buttons;
// closeConfirmDialog asks before a window of several tabs closes.
// Lifecycle: one per window, around the window's controller, living as long
// as the window. Threading: GUI thread only.
#pragma once

#include <QColor>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QStackedWidget>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "ui/models/desktop_tab_controller.hpp"

class QScrollArea;
class QHBoxLayout;

namespace veltrano::ui {

class TabItem;

struct DesktopTabOptions {
  bool showMaximize = true;
  QWidget* tail = nullptr;
  // Asked before a session window closes; answer(false) keeps it open.
  std::function<void(std::function<void(std::optional<bool>)> answer)> onWindowCloseButton;
  std::function<QString(const QString& label)> labelGetter;
  int maxLabelWidth = 200;
  std::optional<QColor> selectedBorderColor;
  std::function<QMenu*(const QString& key)> tabMenuBuilder;
  // The tab's tooltip instead of its label, and widgets before and after the label.
  std::function<QString(const QString& key)> tooltip;
  std::function<QWidget*(const QString& key)> labelLeading;
  std::function<QWidget*(const QString& key)> labelTrailing;
};

// The unread badge: a small red circle with the count, hidden below 1.
QLabel* unreadMessageCountBadge(int count, QWidget* parent = nullptr);

class ActionIcon : public QToolButton {
  Q_OBJECT
 public:
  ActionIcon(UiEngine& engine, const QString& message, const QIcon& icon, std::function<void()> onTap,
             int iconSize, int boxSize, bool isClose = false, QWidget* parent = nullptr);
};

// "New Connection": brings the main window to the front.
ActionIcon* makeAddButton(UiEngine& engine, QWidget* parent = nullptr);

class DesktopTab : public QWidget {
  Q_OBJECT
 public:
  DesktopTab(UiEngine& engine, DesktopTabController& controller, DesktopTabOptions options = {},
             QWidget* parent = nullptr);
  ~DesktopTab() override;

  bool isMainType() const;
  // The events of the own window, by name: "close", "focus", "blur",
  // "minimize", "restore", "maximize", "unmaximize", "moved", "resized".
  // The host's events reach it from the constructor on; the engine runs
  // the close, and focus and blur come with the widget's activation.
  void handleWindowEvent(const QString& name);
  void rebuild();

  // Keys of tabs less than 75 % visible in the strip.
  const std::vector<QString>& invisibleTabKeys() const { return invisibleKeys_; }
  bool dropDownShown() const;
  // The drop-down's entries, "N. name", in tab order.
  QStringList dropDownEntries() const;
  // A tap on the empty part of the bar.
  void tapBar();
  QWidget* pageArea() const { return pages_; }
  // The tab menu of tabMenuBuilder at a point; closes by itself after 300 s.
  void showRightMenu(const QString& key, QPoint at);
  QMenu* rightMenu() const { return rightMenu_; }
  QMenu* dropDownMenu() const { return dropDownMenu_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void onChanged();
  void updateVisibility();
  void saveFrame(bool flush);
  void closeWindow();
  void closeSessionWindow();
  void fullScreenWait(std::function<void()> closeStep);
  bool toggleMaximize();
  QString labelOf(const TabInfo& tab) const;

  UiEngine& engine_;
  DesktopTabController& controller_;
  DesktopTabOptions options_;
  QWidget* bar_ = nullptr;
  QWidget* barDivider_ = nullptr;
  QScrollArea* strip_ = nullptr;
  QWidget* stripContent_ = nullptr;
  QHBoxLayout* stripLayout_ = nullptr;
  ActionIcon* dropDown_ = nullptr;
  QStackedWidget* pages_ = nullptr;
  std::vector<TabItem*> items_;
  std::vector<QString> invisibleKeys_;
  std::map<QString, QPointer<QWidget>> pageCache_;  // by tab key
  std::optional<qint64> lastTapMs_;
  std::optional<QPoint> pressAt_;
  bool dragging_ = false;
  double wheelPending_ = 0;
  UiClock::TimerId wheelTimer_ = 0;
  UiClock::TimerId startupCheck_ = 0;
  UiClock::TimerId closeDelay_ = 0;
  UiClock::TimerId menuTimer_ = 0;
  QPointer<QMenu> rightMenu_;
  QPointer<QMenu> dropDownMenu_;
  std::optional<QPoint> dropDownPressAt_;
  PeriodicTimer fullScreenTimer_;
  int fullScreenTicks_ = 0;
  int hostListener_ = 0;
};

// The label of a session tab: the peer's alias through getDesktopTabLabel.
QString tablabelGetter(UiEngine& engine, const QString& peerId);

}  // namespace veltrano::ui
