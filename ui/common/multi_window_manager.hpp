// The main window's bookkeeping of session windows: whether a new session
// becomes a tab of an existing window, reuses a hidden one or gets a window
// of its own; the start arguments it writes; the active and hidden sets and
// their listeners; calls into other windows; closing every session window.
// Each UiEngine has one; only the main window's holds window ids.
//
// Threading: GUI thread only; answers of other windows arrive queued.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QVariant>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "ui/common/window_type.hpp"

namespace veltrano::ui {

class UiEngine;

struct SessionValues {
  std::optional<QString> password;
  std::optional<bool> forceRelay;
  std::optional<QString> switchUuid;
  std::optional<bool> isRDP;
  std::optional<bool> isSharedPassword;
  std::optional<QString> connToken;
  QString loginMethod;
};

class VeltranoMultiWindowManager {
 public:
  using Answer = std::function<void(const QVariant&)>;
  explicit VeltranoMultiWindowManager(UiEngine& engine) : engine_(engine) {}

  // The start-argument text of newSession, keys in their fixed order.
  static QString sessionArgs(WindowType type, const QString& peerId, const SessionValues& v);

  void call(WindowType type, const QString& method, const QVariant& arg, Answer done = {});
  void newRemoteDesktop(const QString& peerId, const SessionValues& v);
  void newFileTransfer(const QString& peerId, const SessionValues& v);
  void newViewCamera(const QString& peerId, const SessionValues& v);
  void newPortForward(const QString& peerId, bool isRDP, SessionValues v);
  void newTerminal(const QString& peerId, const SessionValues& v);
  // A remote-desktop or camera tab of window `windowId` moves into a new
  // window, which takes the session `sessionId` over; other types stay.
  void moveTabToNewWindow(int windowId, const QString& peerId, const QString& sessionId, WindowType type);
  void openMonitorSession(int windowId, const QString& peerId, int display, int displayCount,
                          std::optional<QRectF> screenRect, int windowTypeIndex);
  int newSessionWindow(WindowType type, const QString& peerId, const QString& argText);

  void registerActiveWindow(int id);
  void unregisterActiveWindow(int id);
  void registerActiveWindowListener(std::function<void()> l) { listeners_.push_back(std::move(l)); }
  void closeAllSubWindows();
  void clearWindowType(WindowType type) { ids_[type].clear(); }

  // The coordinates of the active remote-desktop windows other than
  // `windowId`, as a JSON list of their "remote_window_coords" answers. The
  // method answers at once while a window answers later, so this reads what
  // each window last reported and then asks them all again: the pointer
  // asks on every move across an edge, and the first ask finds none.
  QString getOtherRemoteWindowCoords(int windowId);
  void refreshRemoteWindowCoords();

  const QSet<int>& activeWindows() const { return active_; }
  QList<int> windowIds(WindowType type) const;

 private:
  void newSession(WindowType type, const QString& method, const QString& peerId, const SessionValues& v);
  void newSessionInner(bool openInTabs, WindowType type, const QString& method, const QString& peerId,
                       const QString& argText, std::optional<QRectF> screenRect);
  // Asks "active_session"-like questions window after window; `none` when no one said true.
  void askInTurn(QList<int> ids, const QString& method, const QVariant& arg, std::function<void()> none);
  void notify();
  UiEngine& engine_;
  QSet<int> active_, inactive_;
  std::vector<std::function<void()>> listeners_;
  std::map<WindowType, QList<int>> ids_;
  std::map<int, QString> coords_;  // by window id, the last answer that was not none
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrano::ui
