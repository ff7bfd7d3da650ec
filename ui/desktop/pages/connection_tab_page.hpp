// The root of a remote-desktop window: one tab per session, each a
// SessionPage (the remote page, or a test page owning a real FFI). It builds
// the first tab from the window's start arguments, answers the window method
// calls of the other windows, keeps the session count, offers the tab menu
// and tooltip, and closes the window when the last tab is gone.
// Lifecycle: one per remote-desktop window, made by the window's engine.
// Threading: GUI thread only; timers on the engine's clock.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>

class QLabel;
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "ui/common/msgbox.hpp"  // plainToolTip
#include "ui/common/ui_clock.hpp"
#include "ui/desktop/widgets/tabbar/connection_icon.hpp"

namespace veltrano::ui {

class UiEngine;
class FFI;
class FfiModel;
class ToolbarState;
class DesktopTabController;

// What the tab window needs of a session page.
class SessionPage {
 public:
  virtual ~SessionPage() = default;
  virtual QString peerId() const = 0;
  virtual QString sessionId() const = 0;
  virtual FFI& ffi() = 0;
  virtual FfiModel& ffiModel() = 0;
  virtual QWidget* widget() = 0;
  virtual ToolbarState& toolbar() = 0;
  // A tab handed to another window: keep the core session when the page goes.
  virtual void releaseForTabTransfer() = 0;
  // The canvas and cursor coordinates of "remote_window_coords" (JSON), none until drawn.
  virtual std::optional<QString> windowCoords() { return std::nullopt; }
};

inline constexpr int kLoopCloseRounds = 20;
inline constexpr int kLoopCloseMs = 100;


class ConnectionTabPage {
 public:
  // Builds a page from the start arguments of one session (the keys of the window's).
  using PageFactory = std::function<std::unique_ptr<SessionPage>(const QVariantMap& params)>;
  struct MenuEntry {
    QString text;  // translation key
    std::function<void()> run;
  };

  // The camera-view window is the same window over camera pages: its own
  // method to open a tab, log prefix, window type and a shorter tab menu.
  enum class Kind { remoteDesktop, viewCamera };
  ConnectionTabPage(UiEngine& engine, QVariantMap params, PageFactory factory, Kind kind = Kind::remoteDesktop);
  ~ConnectionTabPage();

  DesktopTabController& tabs() { return *tabs_; }
  int windowId() const { return params_.value("windowId").toInt(); }
  SessionPage* page(const QString& key) const;
  // The window's title while the tab is selected: the peer's, and the
  // display of a window opened for one display.
  QString windowTitleOf(const QString& key) const;
  // The window's method handler.
  QVariant handleMethod(const QString& method, const QVariant& arg, int fromWindowId);
  // The window's close button; done(true) lets the window close.
  void handleWindowCloseButton(std::function<void(bool)> done);
  std::vector<MenuEntry> tabMenu(const QString& key);
  QString tooltipOf(const QString& key);
  // The tab's connection icon, hidden until the connection type is known;
  // null for a key without a page.
  ConnectionIcon* connectionIcon(const QString& key, QWidget* parent = nullptr);

 private:
  void addTab(const QVariantMap& params);
  void onRemoveId(const QString& key);
  void removeAll();
  // A tab's close button and menu entry: the end-of-session note may cancel it.
  void closeTab(const QString& key);
  void auditCloseCancelled(const QString& key, std::function<void(bool cancelled)> done);
  void loopCloseWindow(int round);
  void updateRemoteCount();

  UiEngine& engine_;
  QVariantMap params_;
  PageFactory factory_;
  Kind kind_ = Kind::remoteDesktop;
  std::unique_ptr<DesktopTabController> tabs_;
  std::map<QString, std::unique_ptr<SessionPage>> pages_;
  UiClock::TimerId closeTimer_ = 0, dropTimer_ = 0;
  // Held by the page only: a deferred step of a page already gone does nothing.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace veltrano::ui
