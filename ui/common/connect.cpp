#include "ui/common/connect.hpp"

#include <QPointer>
#include <QTimer>

#include "ui/common/ui_engine.hpp"
#include "ui/common/url_links.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/utils/multi_window_manager.hpp"

namespace veltrano::ui {

// The ID as the core handed it back, with or without a forced relay.
static void connectId(UiEngine& engine, const QString& id, bool forceRelay, const ConnectOptions& o);

void connect(UiEngine& engine, const QString& rawId, const ConnectOptions& o) {
  if (rawId.isEmpty()) return;
  const QString cleaned = withoutBlanks(rawId);
  // The core strips a relay marker off the ID; the connection starts on its answer.
  QPointer<UiEngine> ep(&engine);
  engine.core().call(QStringLiteral("main_handle_relay_id"), {cleaned}, [ep, cleaned, o](const QVariant& answer) {
    if (!ep) return;
    QString id = answer.toString();
    if (id.isEmpty()) id = cleaned;  // a core without the call: no relay marker removed
    connectId(*ep, id, id != cleaned, o);
  });
}

static void connectId(UiEngine& engine, const QString& id, bool forceRelay, const ConnectOptions& o) {
  if (engine.currentDesktopType == DesktopType::main) {
    connectMainDesktop(engine, id, forceRelay, o);
    return;
  }
  const QVariantMap arg{{"id", id},
                        {"isFileTransfer", o.isFileTransfer},
                        {"isViewCamera", o.isViewCamera},
                        {"isTerminal", o.isTerminal},
                        {"isTcpTunneling", o.isTcpTunneling},
                        {"isRDP", o.isRDP},
                        {"password", o.password},
                        {"isSharedPassword", o.isSharedPassword},
                        {"forceRelay", forceRelay},
                        {"connToken", o.connToken ? QVariant(*o.connToken) : QVariant()},
                        {"loginMethod", o.loginMethod}};
  engine.manager().call(WindowType::Main, QStringLiteral("connect"), arg);
}

void connectMainDesktop(UiEngine& engine, const QString& peerId, bool forceRelay, const ConnectOptions& o) {
  SessionValues v;
  v.password = o.password;
  v.isSharedPassword = o.isSharedPassword;
  v.forceRelay = forceRelay;
  v.loginMethod = o.loginMethod;
  auto& m = engine.manager();
  if (o.isFileTransfer || o.isViewCamera || o.isTcpTunneling || o.isRDP || o.isTerminal) v.connToken = o.connToken;
  if (o.isFileTransfer) m.newFileTransfer(peerId, v);
  else if (o.isViewCamera) m.newViewCamera(peerId, v);
  else if (o.isTcpTunneling || o.isRDP) m.newPortForward(peerId, o.isRDP, v);
  else if (o.isTerminal) m.newTerminal(peerId, v);
  else m.newRemoteDesktop(peerId, v);
}

bool handleUriLink(UiEngine& engine, const QStringList& cmdArgs, const QString& uriString) {
  std::optional<QStringList> args;
  const QString prefix = engine.uriPrefix();
  if (cmdArgs.isEmpty()) {
    args = linkTextToCmdArgs(uriString);
  } else if (cmdArgs.first().startsWith(prefix)) {
    args = linkTextToCmdArgs(cmdArgs.first());
    if (!args && cmdArgs.first().size() <= kMaxLinkLength) args = cmdArgs;
  } else {
    args = cmdArgs;
  }
  if (!args) return false;
  if (args->isEmpty()) {
    windowOnTop(engine);
    return true;
  }
  const auto r = scanCmdArgs(*args);
  if (!r) return false;
  if (r->terminalAdmin) engine.core().callSync(QStringLiteral("main_set_env"), {QStringLiteral("IS_TERMINAL_ADMIN"), QStringLiteral("Y")});
  const LinkRequest req = *r;
  QTimer::singleShot(0, &engine, [&engine, req] {
    SessionValues v;
    v.password = req.password;
    if (req.forceRelay) v.forceRelay = true;
    v.loginMethod = req.loginMethod;
    auto& m = engine.manager();
    switch (req.kind) {
      case UriLinkType::remoteDesktop:
        if (!req.switchUuid.isEmpty()) v.switchUuid = req.switchUuid;
        m.newRemoteDesktop(req.peerId, v);
        break;
      case UriLinkType::fileTransfer: m.newFileTransfer(req.peerId, v); break;
      case UriLinkType::viewCamera: m.newViewCamera(req.peerId, v); break;
      case UriLinkType::portForward: m.newPortForward(req.peerId, false, v); break;
      case UriLinkType::rdp: m.newPortForward(req.peerId, true, v); break;
      case UriLinkType::terminal: m.newTerminal(req.peerId, v); break;
    }
  });
  return true;
}

}  // namespace veltrano::ui
