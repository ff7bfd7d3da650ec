// The terminal window: one tab per remote terminal (tabs of one peer share
// one session), new tabs from the add button, Command-T, other windows and
// the peer's kept terminals after a reconnect; on close it leaves terminals
// running on the peer when "terminal-persistent" is on (the last tab's and
// the window's), and it shows the consent notice of blocked OSC 52 writes.
// Lifecycle: one per terminal window. Threading: GUI thread only.
#pragma once

#include <QPointer>
#include <QVariant>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "ui/desktop/pages/terminal_page.hpp"
#include "ui/models/terminal_clipboard.hpp"

class QKeyEvent;
class QFrame;
class QPushButton;

class QMenu;

namespace veltrano::ui {

class DesktopTabController;
class UiEngine;

class TerminalTabPage : public QObject {
  Q_OBJECT
 public:
  static constexpr int kRestoreGapMs = 300;
  static constexpr int kMaxRestoredTabs = 32;
  TerminalTabPage(UiEngine& engine, QVariantMap params, QWidget* host = nullptr);
  ~TerminalTabPage() override;
  DesktopTabController& tabs() { return *tabs_; }
  TerminalConnectionManager& connections() { return *connections_; }
  int windowId() const { return params_.value("windowId").toInt(); }
  TerminalPage* page(const QString& key) const;
  QVariant handleMethod(const QString& method, const QVariant& arg, int fromWindowId);
  // The window's keys, before the focused terminal; true when handled.
  bool handleKey(QKeyEvent* e);
  void handleWindowCloseButton(std::function<void(bool)> done);
  QWidget* buildView(QWidget* parent = nullptr);
  void closeTab(const QString& key);
  void addNewTerminal(const QString& peerId, std::optional<qint64> terminalId = std::nullopt);
  void restoreSessions(const QString& json);
  TerminalClipboardNoticeCoordinator& coordinator() { return coordinator_; }
  QFrame* notice() const { return notice_; }
  // The tab's right-click menu: "New tab" and the peer's persistence switch;
  // empty for a key that names no terminal.
  QMenu* tabMenu(const QString& key);

  static std::optional<std::pair<QString, qint64>> parseTabKey(const QString& key);

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  // The end-of-session note of the tab's session; done(true) cancels the close.
  void auditCloseCancelled(const QString& key, std::function<void(bool)> done);
  void addTab(const TerminalConnectionParams& p, qint64 terminalId);
  void addNewTerminalForCurrentPeer();
  void closeTerminalSessionIfNeeded(const QString& key, std::optional<int> peerTabCount, bool persistAll,
                                    std::function<void()> done);
  void closeAllTabs();
  int tabsOfPeer(const QString& peerId) const;
  bool canWrite(const TerminalClipboardSource& s);
  bool canConfigure();
  void onBlocked(const TerminalClipboardSource& s, const QString& text);
  void showNotice();
  void closeNotice();
  void noticeAction(bool positive);
  QString clipboardOption();

  UiEngine& engine_;
  QVariantMap params_;
  QPointer<QWidget> host_;
  std::unique_ptr<DesktopTabController> tabs_;
  std::unique_ptr<TerminalConnectionManager> connections_;
  std::map<QString, QPointer<TerminalPage>> pages_;
  qint64 nextTerminalId_ = 1;
  std::set<QString> closingTabs_;
  bool closingAll_ = false;
  bool restoreCapLogged_ = false;
  TerminalClipboardNoticeCoordinator coordinator_;
  QPointer<QFrame> notice_;
  QPointer<QWidget> root_;
  QPointer<QPushButton> positive_, negative_;
};

}  // namespace veltrano::ui
