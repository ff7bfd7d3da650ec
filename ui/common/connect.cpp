#include "ui/common/connect.hpp"

#include <QDebug>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include "ui/common/core_bridge.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/foreign_text.hpp"
#include "ui/common/id_formatter.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/url_links.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/common/multi_window_manager.hpp"

namespace veltrano::ui {

// The ID as the core handed it back, with or without a forced relay.
static void connectId(UiEngine& engine, const QString& id, bool forceRelay, const ConnectOptions& o);

void askTerminalAsAdministrator(UiEngine& engine) {
  engine.core().main_set_env(QStringLiteral("IS_TERMINAL_ADMIN"), QStringLiteral("Y"));
}

void connect(UiEngine& engine, const QString& rawId, const ConnectOptions& o) {
  if (rawId.isEmpty()) return;
  // The main window's ID box shows whom it connects to, however the
  // connection was asked for (the box itself, a peer card, a menu).
  if (engine.currentDesktopType == DesktopType::main) {
    if (auto* field = findInstance<QLineEdit>(engine, QString::fromLatin1(kIdFieldKey))) setId(*field, rawId);
  }
  const QString cleaned = withoutBlanks(rawId);
  // The core strips a relay marker off the ID; the connection starts on its answer.
  QPointer<UiEngine> ep(&engine);
  engine.core().main_handle_relay_id(cleaned, [ep, cleaned, o](const QString& answer) {
    if (!ep) return;
    QString id = answer;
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

LinkServer linkServer(const QString& peerId) {
  LinkServer out;
  QString id = peerId;
  if (const qsizetype q = id.indexOf(QLatin1String("?key=")); q >= 0) {
    out.key = id.mid(q + 5);
    id.truncate(q);
  }
  if (const qsizetype at = id.indexOf(QLatin1Char('@')); at >= 0) {
    out.server = id.mid(at + 1);
    id.truncate(at);
  }
  out.id = id;
  return out;
}

namespace {

QString configuredOption(UiEngine& engine, const char* key) {
  return engine.core().main_get_option_sync(QString::fromLatin1(key));
}

// The main window's dialogs; the window comes to the front for the question.
OverlayDialogManager* linkDialogs(UiEngine& engine) {
  if (OverlayDialogManager* d = globalDialogs(engine)) return d;
  QWidget* w = engine.window();
  if (w == nullptr) return nullptr;
  OverlayDialogManager& d = engine.globalFFIDialogs();
  if (d.overlayHost() == nullptr) d.setOverlayHost(w);
  return &d;
}

// Who raised a question: the person's own command line, or a link, a page
// or another program while the person may be typing elsewhere.
enum class Raised { byCommandLine, fromOutside };

QString sessionKindText(UiEngine& engine, const LinkRequest& req) {
  switch (req.kind) {
    case UriLinkType::remoteDesktop: return translate(engine, "Remote desktop");
    case UriLinkType::fileTransfer: return translate(engine, "Transfer file");
    case UriLinkType::viewCamera: return translate(engine, "View camera");
    case UriLinkType::portForward: return translate(engine, "TCP tunneling");
    case UriLinkType::rdp: return translate(engine, "RDP");
    case UriLinkType::terminal:
      return translate(engine, req.terminalAdmin ? "Terminal (Run as administrator)" : "Terminal");
  }
  return {};
}

// The link's session opens on OK only; Cancel, Escape or no answer opens
// nothing. The question comes to the front and takes the keyboard, so one
// raised from outside takes no key the person was typing elsewhere: Enter
// says nothing to it, and OK stays off until it has been on the screen for
// kQuestionSeenMs. The command line's own question keeps Enter for OK.
void askBeforeOpening(UiEngine& engine, const QString& text, const QString& objectName,
                      const std::function<void()>& open, Raised raised) {
  OverlayDialogManager* d = linkDialogs(engine);
  if (d == nullptr) {
    qWarning().noquote() << "A link would open a session and no window can ask about it: it is not opened";
    return;
  }
  // A start by a link keeps its home window hidden: it comes up for the
  // question only, and goes again once the session's window is there.
  QWidget* home = engine.window();
  const bool hidden = home != nullptr && !home->isVisible();
  windowOnTop(engine);
  UiEngine* e = &engine;
  auto* content = plainTextLabel(text, objectName);
  content->setWordWrap(true);
  auto accept = [e, d, open, hidden] {
    d->dismissAll();
    open();
    if (!hidden) return;
    if (QWidget* w = e->window()) w->hide();
    e->manager().unregisterActiveWindow(0);
  };
  auto* ok = dialogButton(engine, "OK", accept);
  auto* cancel = dialogButton(engine, "Cancel", [d] { d->dismissAll(); }, {.icon = {}, .isOutline = true});
  const bool outside = raised == Raised::fromOutside;
  if (outside) {
    ok->setAutoDefault(false);
    ok->setEnabled(false);
    QPointer<QPushButton> guard(ok);
    engine.clock->after(kQuestionSeenMs, [guard] {
      if (!guard) return;
      guard->setEnabled(true);
      qInfo().noquote() << "the question about a linked session takes its answer now";
    });
  }
  msgBoxCommon(*e, *d, "Confirmation", content, {ok, cancel}, outside ? nullptr : std::function<void()>(accept));
}

void askForeignServer(UiEngine& engine, const LinkRequest& req, const LinkServer& named,
                      const std::function<void()>& open) {
  QString text = translate(engine, "The link connects through a server it names, not through yours.") + "\n" +
                 translate(engine, "Session") + ": " + sessionKindText(engine, req) + "\n" + translate(engine, "ID") +
                 ": " + foreignText(formatID(named.id)) + "\n" + translate(engine, "ID Server") + ": " +
                 foreignText(named.server.value_or(configuredOption(engine, "custom-rendezvous-server")));
  if (named.key) text += "\n" + translate(engine, "Key") + ": " + foreignText(*named.key);
  askBeforeOpening(engine, text, QStringLiteral("foreign-server-text"), open, Raised::fromOutside);
}

// A page can aim a link at any peer, with a password it chose: the session,
// and this user's clipboard with it, goes there only once the person agrees.
// The command line's connection flags reach a running window as a link too.
void askLinkSession(UiEngine& engine, const LinkRequest& req, const LinkServer& named,
                    const std::function<void()>& open, Raised raised) {
  // An address names a host (dots, or a port after a colon); an ID is a bare name.
  const bool address = named.id.contains(QLatin1Char('.')) || named.id.contains(QLatin1Char(':'));
  const QString peer = address ? foreignText(named.id) : foreignText(formatID(named.id));
  const QString kind = sessionKindText(engine, req);
  const QString text = translate(engine, "Open this session?") + "\n" + translate(engine, "Session") + ": " + kind +
                       "\n" + translate(engine, address ? "Address" : "ID") + ": " + peer;
  qInfo().noquote() << "asking before a linked session opens:" << kind << peer;
  askBeforeOpening(engine, text, QStringLiteral("link-session-text"), open, raised);
}

}  // namespace

bool handleUriLink(UiEngine& engine, const QStringList& cmdArgs, const QString& uriString) {
  std::optional<QStringList> args;
  const QString prefix = engine.uriPrefix();
  // This process's own flags; a link, even one handed over on the command
  // line by whatever opened it, comes from outside.
  const Raised raised =
      !cmdArgs.isEmpty() && !cmdArgs.first().startsWith(prefix) ? Raised::byCommandLine : Raised::fromOutside;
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
  const LinkRequest req = *r;
  auto open = [&engine, req] {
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
      case UriLinkType::terminal:
        // Armed only for the terminal this link opens: a link the person
        // cancels leaves the next terminal plain.
        if (req.terminalAdmin)
          engine.core().main_set_env(QStringLiteral("IS_TERMINAL_ADMIN"), QStringLiteral("Y"));
        m.newTerminal(req.peerId, v);
        break;
    }
  };
  const LinkServer named = linkServer(req.peerId);
  const bool foreign = (named.server && *named.server != configuredOption(engine, "custom-rendezvous-server")) ||
                       (named.key && *named.key != configuredOption(engine, "key"));
  // A page that names its own server and key would pick the peer that gets
  // this user's session: the person says yes first, to that server or to the
  // peer and the session's kind.
  if (foreign) {
    QTimer::singleShot(0, &engine, [&engine, req, named, open] { askForeignServer(engine, req, named, open); });
  } else {
    QTimer::singleShot(0, &engine, [&engine, req, named, open, raised] { askLinkSession(engine, req, named, open, raised); });
  }
  return true;
}

}  // namespace veltrano::ui
