// FfiModel's message boxes, reconnects, waiting-for-image dialog, toasts and
// the screenshot dialog.
#include <QDateTime>
#include <QFileDialog>
#include <memory>
#include <QDebug>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

#include "ui/common/audit_dialogs.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/login_dialogs.hpp"
#include "ui/common/session_action_dialogs.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"

namespace veltrano::ui {
namespace {

constexpr const char* kScreenshotType = "custom-nook-nocancel-hasclose";
constexpr const char* kScreenshotTitle = "Take screenshot";

// The dialog frame of one content and its buttons; Escape runs onCancel.
OverlayDialogManager::Builder simpleDialog(UiEngine& e, QString type, QString title, QString text,
                                           std::function<std::vector<QWidget*>()> buttons,
                                           std::function<void()> onCancel) {
  return [&e, type, title, text, buttons, onCancel](Dialog&) -> QWidget* {
    return new CustomAlertDialog({.title = nullptr,
                                  .content = msgboxContent(e, type, title, text),
                                  .actions = buttons(),
                                  .maxWidth = kDialogMaxWidth,
                                  .onSubmit = {},
                                  .onCancel = onCancel});
  };
}

QPushButton* named(QPushButton* b, const QString& name) {
  b->setObjectName(name);
  return b;
}

}  // namespace

void FfiModel::resetRestartReconnectState() { cancelTimer(restartTimer_); }

void FfiModel::handleMsgBox(const QJsonObject& event) {
  const QString type = event.value("type").toString(), title = event.value("title").toString(),
                text = event.value("text").toString(), link = event.value("link").toString();
  const bool retryFlag = event.value("hasRetry").toString() == QLatin1String("true");
  const bool peerText = event.value("peer_text").toString() == QLatin1String("true");
  // A peer's box says what the peer wrote and nothing more: no row below
  // reads its title or text, and it neither reconnects nor ends the session.
  if (type == kPeerMessageType) {
    msgBox(engine_, sessionId(), type, title, text, link, dialogs_);
    return;
  }
  if (title == "Connection Error" || type == "error" || type == "restarting" || type.contains("error")) {
    if (hooks.leaveRelativeMouseMode) hooks.leaveRelativeMouseMode();
  }
  const LoginSession login{engine_, dialogs_, parent_.sessionIdBytes(), parent_.id()};
  const ActionSession action{engine_, dialogs_, parent_.sessionIdBytes(), sessionId()};
  static const QStringList kLoginTypes = {"re-input-password", "input-2fa", "input-password", "terminal-admin-login",
                                           "terminal-admin-login-request-approval", "terminal-admin-login-password",
                                           "wait-remote-accept-nook"};
  if (kLoginTypes.contains(type)) emit loginAsked();
  if (type == "re-input-password") {
    wrongPasswordDialog(login, type, title, text);
  } else if (type == "input-2fa") {
    enter2FaDialog(login);
  } else if (type == "input-password") {
    enterPasswordDialog(login);
  } else if (type == "terminal-admin-login" || type == "terminal-admin-login-request-approval") {
    enterUserLoginDialog(login, type == "terminal-admin-login-request-approval");
  } else if (type == "terminal-admin-login-password") {
    enterUserLoginAndPasswordDialog(login);
  } else if (type == "wait-remote-accept-nook") {
    showWaitAcceptDialog(login, type, title, text);
  } else if (type == "on-uac" || type == "on-foreground-elevated") {
    showOnBlockDialog(action, type, title, text);
  } else if (type == "wait-uac") {
    showWaitUacDialog(action, type);
  } else if (type == "elevation-error") {
    showElevationError(action, type, title, text);
  } else if (type == "restarting") {
    if (restartTimer_) return;
    if (hooks.leaveRelativeMouseMode) hooks.leaveRelativeMouseMode();
    cancelPendingMonitorRestore();
    engine_.core().session_reconnect(parent_.sessionIdBytes(), false);
    cachedPeerData.permissions.clear();
    restartTimer_ = engine_.clock->after(kRestartReconnectMs, [this] {
      restartTimer_ = 0;
      if (!parent_.closed()) reconnect(false);
    });
  } else if (type == "restarting-show") {
    resetRestartReconnectState();
    reconnect(false);
  } else if (type == "relay-hint" || type == "relay-hint2") {
    showRelayHintDialog(type, title, text);
  } else if (text == "Connected, waiting for image...") {
    showConnectedWaitingForImage(type, title, text);
  } else if (title == "Privacy mode") {
    cancelTimer(privacyTimer_);
    privacyTimer_ = engine_.clock->after(kPrivacyFailedDelayMs, [=, this] {
      privacyTimer_ = 0;
      showMsgBox(type, title, text, link, retryFlag, peerText);
    });
  } else {
    const bool retry = retryFlag || shouldAutoRetryOnOffline(type, title, text);
    showMsgBox(type, title, text, link, retry, peerText);
    // The boxes that say the connection ended; other errors (a forward that cannot listen) leave it up.
    if (type.contains("error") && (title == "Connection Error" || title == "Login Error"))
      emit sessionFailed(text, retry);
  }
}

void FfiModel::showMsgBox(const QString& type, const QString& title, const QString& text, const QString& link,
                          bool hasRetry, bool peerText) {
  const AuditSession audit{engine_, dialogs_, parent_.sessionIdBytes(), parent_.id(), ownHttp};
  const bool askNote =
      allowAskForNoteAtEndOfConnection(audit, false) && (title == "Connection Error" || type == "restarting");
  UiEngine* e = &engine_;
  const QString peer = parent_.id();
  if (askNote && !hasRetry) {
    showConnEndAuditDialogCloseCanceled(audit, [e, peer](bool) { closeConnection(*e, peer); }, type, title, text,
                                        peerText);
    cancelTimer(reconnectTimer_);
    reconnects = 1;
    offlineSince.reset();
    return;
  }
  MsgBoxOptions o;
  o.peerText = peerText;
  if (hasRetry) {
    o.reconnect = [this](OverlayDialogManager&, const QString&, bool forceRelay) { reconnect(forceRelay); };
    o.reconnectTimeout = reconnects;
  }
  if (askNote && hasRetry) {
    o.onSubmit = [this, audit, e, peer, type, title, text, peerText] {
      cancelTimer(reconnectTimer_);
      showConnEndAuditDialogCloseCanceled(audit, [e, peer](bool) { closeConnection(*e, peer); }, type, title, text,
                                          peerText);
    };
  }
  msgBox(engine_, sessionId(), type, title, text, link, dialogs_, std::move(o));
  cancelTimer(reconnectTimer_);
  if (!hasRetry) {
    reconnects = 1;
    offlineSince.reset();
    return;
  }
  reconnectTimer_ = engine_.clock->after(reconnects * 1000, [this] {
    reconnectTimer_ = 0;
    reconnect(false);
  });
  reconnects *= 2;
}

bool FfiModel::shouldAutoRetryOnOffline(const QString& type, const QString& title, const QString& text) {
  if (type != "error" || title != "Connection Error" || text != "Remote desktop is offline" || !pi.isSet)
    return false;
  const qint64 now = engine_.clock->nowMs();
  if (!offlineSince) {
    offlineSince = now;
    return true;
  }
  return (now - *offlineSince) / 1000 < kOfflineRetrySeconds;
}

void FfiModel::reconnect(bool forceRelay) {
  if (hooks.leaveRelativeMouseMode) hooks.leaveRelativeMouseMode();
  cancelPendingMonitorRestore();
  engine_.core().session_reconnect(parent_.sessionIdBytes(), forceRelay);
  cachedPeerData.permissions.clear();
  dialogs_.dismissAll();
  UiEngine* e = &engine_;
  const QString peer = parent_.id();
  dialogs_.showLoading(translateText(engine_, "Connecting..."), [e, peer] { closeConnection(*e, peer); });
}

void FfiModel::showRelayHintDialog(const QString& type, const QString& title, const QString& text) {
  QString body = translateText(engine_, text);
  if (!text.contains("10054") && !text.contains("104")) body += "\n\n" + translateText(engine_, "relay_hint_tip");
  UiEngine* e = &engine_;
  OverlayDialogManager* dm = &dialogs_;
  const QString peer = parent_.id();
  QPointer<FfiModel> self(this);
  const AuditSession audit{engine_, dialogs_, parent_.sessionIdBytes(), parent_.id(), ownHttp,
                           [self](bool forceRelay) {
                             if (self) self->reconnect(forceRelay);
                           }};
  if (pi.isSet && allowAskForNoteAtEndOfConnection(audit, false)) {
    showConnEndAuditDialogCloseCanceled(
        audit, [e, peer](bool cancelled) {
          if (!cancelled) closeConnection(*e, peer);
        },
        type, title, body);
    return;
  }
  auto close = [e, dm, peer] {
    closeConnection(*e, peer);
    dm->dismissAll();
  };
  auto buttons = [=, this]() -> std::vector<QWidget*> {
    std::vector<QWidget*> b{named(dialogButton(*e, "Close", close, {.icon = {}, .isOutline = true}), "close")};
    auto relay = [this] { reconnect(true); };
    if (type == "relay-hint") {
      b.push_back(named(dialogButton(*e, "Connect via relay", relay, {.icon = {}, .isOutline = true, .green = true}), "relay"));
      b.push_back(named(dialogButton(*e, "Retry", [this] { reconnect(false); }), "retry"));
    } else {
      b.push_back(named(dialogButton(*e, "Connect via relay", relay, {.icon = {}, .isOutline = false, .green = true}), "relay"));
    }
    return b;
  };
  (void)dialogs_.show(simpleDialog(engine_, type, title, body, buttons, close), withTag(sessionId() + "-" + type));
}

void FfiModel::showConnectedWaitingForImage(const QString& type, const QString& title, const QString& text) {
  if (!waitForFirstImage) return;
  const QString tag = sessionId() + "-waiting-for-image";
  dialogs_.dismissByTag(tag);
  UiEngine* e = &engine_;
  const QString peer = parent_.id();
  auto cancel = [e, peer] { closeConnection(*e, peer); };
  auto buttons = [=]() -> std::vector<QWidget*> {
    return {named(dialogButton(*e, "Cancel", cancel, {.icon = {}, .isOutline = true}), "cancel")};
  };
  (void)dialogs_.show(simpleDialog(engine_, type, title, text, buttons, cancel), withTag(tag));
  waitForImageDialogShow = true;
  cancelTimer(waitForImageTimer_);
  waitForImageTimer_ = engine_.clock->after(kWaitForImageMs, [this] {
    waitForImageTimer_ = 0;
    if (waitForFirstImage && !renderSwitching)
      engine_.core().session_input_os_password(parent_.sessionIdBytes(), QString());
  });
  engine_.core().session_on_waiting_for_image_dialog_show(parent_.sessionIdBytes());
}

void FfiModel::handleUseTextureRender(const QJsonObject& event) {
  if (hooks.image) hooks.image("use_texture_render", event);
  waitForFirstImage = true;
  renderSwitching = true;
  showConnectedWaitingForImage("success", "Successful", "Connected, waiting for image...");
}

void FfiModel::startScreenshotTimer() {
  cancelTimer(screenshotTimer_);
  screenshotTimer_ = engine_.clock->after(30000, [this] { screenshotTimer_ = 0; });
}

void FfiModel::screenshotAction(const QString& action) {
  engine_.core().session_handle_screenshot(
      parent_.sessionIdBytes(), action, whileAlive<QString>([this, action](const QString& answer) {
        if (!answer.isEmpty() && action.startsWith("0:"))
          msgBox(engine_, sessionId(), "custom-nook-nocancel-hasclose-error", kScreenshotTitle, answer, "", dialogs_);
      }));
}

void FfiModel::handleScreenshot(const QJsonObject& event) {
  cancelTimer(screenshotTimer_);
  const QString msg = event.value("msg").toString();
  if (!msg.isEmpty()) {
    msgBox(engine_, sessionId(), kScreenshotType, kScreenshotTitle, msg, "", dialogs_);
    return;
  }
  dialogs_.dismissAll();
  UiEngine* e = &engine_;
  OverlayDialogManager* dm = &dialogs_;
  auto cancel = [this, dm] {
    screenshotAction("2");
    dm->dismissAll();
  };
  auto buttons = [=, this]() -> std::vector<QWidget*> {
    auto saveAs = [this, e, dm] {
      dm->dismissAll();
      const QString label = translateText(*e, "Save as") + "...";
      const QString name = QStringLiteral("screenshot_%1.png").arg(e->clock->nowMs() / 1000);
      // Opened, not run: a nested event loop would let the session close
      // under it. Its answer is dropped when the session has gone.
      auto* panel = new QFileDialog(dm->overlayHost(), label, QString(), QStringLiteral("png (*.png)"));
      panel->setObjectName("screenshotSavePanel");
      panel->setAttribute(Qt::WA_DeleteOnClose);
      panel->setAcceptMode(QFileDialog::AcceptSave);
      panel->setOption(QFileDialog::DontUseNativeDialog);
      panel->selectFile(name);
      auto answered = std::make_shared<bool>(false);
      QObject::connect(panel, &QFileDialog::fileSelected, this, [this, answered](const QString& path) {
        *answered = true;
        screenshotAction(path.isEmpty() ? QStringLiteral("2") : "0:" + path);
      });
      QObject::connect(panel, &QDialog::finished, this, [this, answered] {
        if (!*answered) screenshotAction(QStringLiteral("2"));
        *answered = true;
      });
      panel->open();
    };
    auto copy = [this, dm] {
      screenshotAction("1");
      dm->dismissAll();
    };
    return {named(dialogButton(*e, translateText(*e, "Save as") + "...", saveAs), "save"),
            named(dialogButton(*e, "Copy to clipboard", copy), "copy"), named(dialogButton(*e, "Cancel", cancel), "cancel")};
  };
  (void)dialogs_.show(simpleDialog(engine_, kScreenshotType, kScreenshotTitle, "screenshot-action-tip", buttons, cancel),
                      withTag(QStringLiteral("custom-nook-nocancel-hasclose-Take screenshot-Take screenshot")));
}

void FfiModel::handleToast(const QJsonObject& event) {
  const QString type = event.contains("type") ? event.value("type").toString() : QStringLiteral("info");
  const QString text = event.value("text").toString().left(kMaxMsgTextChars);
  const int ms = event.contains("dur_msec") ? event.value("dur_msec").toInt() : kToastDefaultMs;
  QWidget* host = dialogs_.overlayHost();
  if (!host) return;
  if (auto* old = host->findChild<QLabel*>("toast")) delete old;
  cancelTimer(toastTimer_);
  auto* label = new QLabel(host);
  label->setObjectName("toast");
  label->setTextFormat(Qt::PlainText);
  label->setProperty("loading", text.isEmpty());
  label->setText(text.isEmpty() ? QStringLiteral("…") : translateText(engine_, text));
  if (type.contains("error")) label->setStyleSheet("color: red;");
  label->adjustSize();
  label->show();
  QPointer<QLabel> guard(label);
  toastTimer_ = engine_.clock->after(ms, [this, guard] {
    toastTimer_ = 0;
    delete guard.data();
  });
}

}  // namespace veltrano::ui
