// FfiModel: the connection state of one session: what the peer reported
// (PeerInfo), its permissions, the connection kind, the display shown and the
// sizes told to the core, the message boxes with their automatic reconnects,
// the waiting-for-image dialog and the screenshot dialog. It adapts the
// session's core object; the decisions stay in the core.
//
// The models that come later (image, cursor, file, server, address book,
// input, shortcuts, chat, quality, elevation, recording) are reached through
// SessionSlots (hooks); an empty slot does nothing.
// Lifecycle: one per FFI, made by the session page, cleared by FFI close.
// Timers run on the engine's UiClock. Threading: GUI thread only.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "ui/common/ui_clock.hpp"
#include "ui/models/peer_info.hpp"
#include "ui/models/session_calls.hpp"

namespace veltrano::ui {

class UiEngine;
class FFI;
class OverlayDialogManager;
class HttpService;
class OwnHttpRoute;

struct SessionSlots {
  // A later model's handling of a dispatcher row: (event name, event).
  using Row = std::function<void(const QString& name, const QJsonObject& event)>;
  Row image, cursor, file, server, addressBook, input, shortcuts, chat, quality, elevation, recording, canvas;
  std::function<bool()> inRelativeMouseMode;
  // The link handler of the application's own scheme; true when it took the link.
  std::function<bool(const QString& url)> handleUriLink;
  std::function<void()> leaveRelativeMouseMode;
  // The input model's: the keyboard grab (true: this session takes the
  // keyboard), the pointer-lock centre update, the image widget's size, the
  // window focus changes in relative-mouse mode.
  std::function<void(bool enter)> enterOrLeave;
  std::function<void()> updatePointerLockCenter;
  std::function<void(double w, double h)> updateImageWidgetSize;
  std::function<void(bool focused)> relativeMouseWindowFocus;
  // Set by the remote page: the input model calls it when relative-mouse mode ends.
  std::function<void()> relativeMouseModeOff;
};

inline constexpr int kRestartReconnectMs = 5000;
inline constexpr int kWaitForImageMs = 1500;
inline constexpr int kMonitorRestoreMs = 1500;
inline constexpr int kPrivacyFailedDelayMs = 3000;
inline constexpr int kOfflineRetrySeconds = 30;
inline constexpr int kToastDefaultMs = 2000;

class FfiModel : public QObject {
  Q_OBJECT
 public:
  FfiModel(UiEngine& engine, FFI& parent, OverlayDialogManager& dialogs);
  ~FfiModel() override;

  UiEngine& engine() { return engine_; }
  FFI& parent() { return parent_; }
  OverlayDialogManager& dialogs() { return dialogs_; }
  QString sessionId() const;  // the UUID text that tags the session's dialogs
  // What the session's pages and widgets ask of the core.
  SessionCalls calls();
  SessionSlots hooks;

  PeerInfo pi;
  CachedPeerData cachedPeerData;
  std::optional<bool> secure, direct;
  bool touchMode = false, viewOnly = false, showMyCursor = false;
  bool waitForImageDialogShow = true, waitForFirstImage = true, renderSwitching = false;
  std::optional<int> userSelectedDisplay, pendingMonitorRestore;
  std::optional<QRectF> rect;
  int reconnects = 1;
  std::optional<qint64> offlineSince;

  const QVariantMap& permissions() const { return cachedPeerData.permissions; }
  bool keyboard() const { return cachedPeerData.permissions.value("keyboard", true).toBool(); }
  bool screenshotRunning() const { return screenshotTimer_ != 0; }

  void clear();
  // Peer info and permissions.
  void handlePeerInfo(const QJsonObject& event, const QString& peerId, bool isCache);
  void setConnectionType(const QString& peerId, bool secure, bool direct, const QString& streamType,
                         bool byAddress = false);
  void updatePermission(const QJsonObject& event, const QString& peerId);
  void setPermissions(const QVariantMap& permissions, const QString& peerId);
  // A tab moved here: the session view rebuilt from the other window's data.
  void handleCachedPeerData(const CachedPeerData& data, const QString& peerId);
  // Asks window `fromWindow` for the session's cached data ("close": that
  // window gives up its tab) and replays it here; `failed` runs after a
  // missing or undecodable answer is logged.
  void takeCachedSessionData(int fromWindow, bool closeSource, std::function<void()> failed);
  void setViewOnly(const QString& peerId, bool value);
  void setShowMyCursor(bool value);
  void checkDesktopKeyboardMode();
  void updatePrivacyMode(const QString& peerId);
  // Displays.
  void handleSyncPeerInfo(const QJsonObject& event, const QString& peerId);
  void handleSwitchDisplay(const QJsonObject& event, const QString& peerId);
  void handleFollowCurrentDisplay(const QJsonObject& event, const QString& peerId);
  void handleResolutions(const QString& value);
  void handlePlatformAdditions(const QJsonObject& event);
  // Only with `updateCursorPos` does the peer's pointer move into a new
  // display origin: a change the person did not ask for leaves it alone.
  void updateCurDisplay(bool updateCursorPos = false);
  void switchToNewDisplay(int display, const QString& peerId, bool updateCursorPos = false);
  std::optional<QRectF> displaysRectShown() const;
  void cancelPendingMonitorRestore();
  void applyPendingMonitorRestore();
  // The first frame: the waiting dialog closes and a pending restore applies.
  void onFirstFrame();
  // Message boxes, reconnect and waiting.
  void handleMsgBox(const QJsonObject& event);
  // `peerText`: the text is the peer's words (MsgBoxOptions::peerText).
  void showMsgBox(const QString& type, const QString& title, const QString& text, const QString& link,
                  bool hasRetry, bool peerText = false);
  bool shouldAutoRetryOnOffline(const QString& type, const QString& title, const QString& text);
  void reconnect(bool forceRelay);
  void resetRestartReconnectState();
  void showRelayHintDialog(const QString& type, const QString& title, const QString& text);
  void showConnectedWaitingForImage(const QString& type, const QString& title, const QString& text);
  void handleUseTextureRender(const QJsonObject& event);
  void handleScreenshot(const QJsonObject& event);
  void handleToast(const QJsonObject& event);
  void startScreenshotTimer();
  // The audit GUID of the connection, asked for every peer info, never awaited.
  void queryAuditGuid(const QString& peerId);
  // The HTTP layer's own route (null: the core's main_ux_http_request).
  OwnHttpRoute* ownHttp = nullptr;

 signals:
  void changed();
  // What the dispatcher's rows made of the core's events, for the session's controller.
  void peerInfoSet();
  void loginAsked();
  // A box saying the connection ended; `willRetry`: the session reconnects on its own or offers to.
  void sessionFailed(const QString& text, bool willRetry);
  void displaysChanged();
  void permissionsChanged();

 private:
  // An answer of the core for `done` while this model lives.
  template <class T>
  std::function<void(T)> whileAlive(std::function<void(const T&)> done) {
    return [self = QPointer<FfiModel>(this), done = std::move(done)](T v) {
      if (self) done(v);
    };
  }
  bool inRelativeMouseMode() const { return hooks.inRelativeMouseMode && hooks.inRelativeMouseMode(); }
  void cancelTimer(UiClock::TimerId& t);
  void tryUseAllMyDisplays(const QString& peerId);
  void updateSessionWidthHeight();
  void showDisplays(const QJsonObject& event, bool isCache);
  void screenshotAction(const QString& action);
  void auditAttempt(int attempt, const QString& url, const QString& conn);
  std::unique_ptr<HttpService> http_;

  UiEngine& engine_;
  FFI& parent_;
  OverlayDialogManager& dialogs_;
  UiClock::TimerId reconnectTimer_ = 0, restartTimer_ = 0, waitForImageTimer_ = 0, monitorRestoreTimer_ = 0,
                   screenshotTimer_ = 0, privacyTimer_ = 0, toastTimer_ = 0, auditTimer_ = 0;
};

}  // namespace veltrano::ui
