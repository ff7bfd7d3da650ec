// The tab model of one desktop window: the ordered tabs, the selected index
// and the page switch. It adds, selects, removes and closes tabs and reports
// removals and selections through callbacks; DesktopTab observes it through
// `changed` and `pageSwitchRequested`. It holds no widget of its own: the
// pages in TabInfo belong to the window that made them.
// Lifecycle: one per window, made with the window's tab type and put into the
// engine's instance store. Threading: GUI thread only.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

struct AuditSession;

enum class DesktopTabType { main, cm, remoteScreen, fileTransfer, viewCamera, portForward, terminal, install };

struct TabInfo {
  QString key;
  QString label;
  QIcon selectedIcon, unselectedIcon;  // shown only when both are set
  bool closable = true;
  std::function<void()> onClose;  // absent: the close button removes the tab
  std::function<void()> onTap;
  QPointer<QWidget> page;
};

class DesktopTabController : public QObject {
  Q_OBJECT
 public:
  DesktopTabController(UiEngine& engine, DesktopTabType type, QObject* parent = nullptr);
  ~DesktopTabController() override;

  DesktopTabType tabType() const { return type_; }
  const std::vector<TabInfo>& tabs() const { return tabs_; }
  int selected() const { return selected_; }
  int length() const { return static_cast<int>(tabs_.size()); }
  int indexOf(const QString& key) const;

  void add(TabInfo tab);
  void remove(int index);
  bool jumpTo(int index, bool callOnSelected = true);
  bool jumpToByKey(const QString& key) { return jumpTo(indexOf(key), true); }
  // Selects the tab of key when its session shows display (-1: all in one view).
  bool jumpToByKeyAndDisplay(const QString& key, int display, bool isCamera = false);
  void closeBy(const std::optional<QString>& key = std::nullopt);
  void clear();

  std::function<void(int index, const QString& key)> onRemoved;
  std::function<void(const QString& key)> onSelected;
  std::function<void()> onCloseWindow;  // terminal windows only
  // The current display of the session behind a remote-desktop or camera page.
  std::function<std::optional<int>(QWidget* page, bool isCamera)> currentDisplayOf;

 signals:
  void changed();
  // 100 ms after a selection: the page area shows this index.
  void pageSwitchRequested(int index);

 private:
  UiEngine& engine_;
  DesktopTabType type_;
  std::vector<TabInfo> tabs_;
  int selected_ = 0;
  std::vector<UiClock::TimerId> pending_;
};

// The instance-store key of a window's controller of that tab type.
QString tabControllerKey(DesktopTabType type);
// The first controller the instance holds (a window has one); null if none.
DesktopTabController* anyTabController(UiEngine& engine);

// Closes the session of a dialog: the tab with the key id (a peer id, or the
// session id of the tab's session), else the selected tab; a terminal window
// closes itself instead. Every engine routes closeConnection here.
void closeSessionTab(UiEngine& engine, const std::optional<QString>& id);

// A tab about to close: offers the note for the session of its page
// (`sessionOf`, none when the page has no session); done(true) cancels the
// close. A missing tab or session is logged and the close goes on.
void desktopTryShowTabAuditDialogCloseCancelled(
    const QString& tabId, const DesktopTabController& tabs,
    const std::function<std::optional<AuditSession>(const TabInfo& tab)>& sessionOf,
    std::function<void(bool cancelled)> done);

}  // namespace veltrano::ui
