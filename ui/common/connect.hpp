// The two entries that open sessions: connect (the ID box, peer cards,
// toolbar actions) and handleUriLink (launch arguments and links). Both end
// in the main window's multi-window manager.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace veltrano::ui {

class UiEngine;

struct ConnectOptions {
  bool isFileTransfer = false, isViewCamera = false, isTerminal = false, isTcpTunneling = false, isRDP = false;
  QString password;
  bool isSharedPassword = false;
  std::optional<QString> connToken;
  QString loginMethod;
};

void connect(UiEngine& engine, const QString& peerId, const ConnectOptions& o = {});
// The next terminal session asks the peer to run its shell as administrator.
void askTerminalAsAdministrator(UiEngine& engine);
// Main window only.
void connectMainDesktop(UiEngine& engine, const QString& peerId, bool forceRelay, const ConnectOptions& o);
// The server and key a peer id of a link names ("ID@server?key=K"), each
// only when named.
struct LinkServer {
  QString id;
  std::optional<QString> server, key;
};
LinkServer linkServer(const QString& peerId);
// True when handled: a session opens after the current event, or a bare link
// brought the main window up. A link's session opens only once the person
// said OK: to its ID and server when it names a server or key other than the
// configured ones, else to its peer and the session's kind. A question a
// link raised answers no key (Enter opens nothing) and its OK stays off for
// kQuestionSeenMs; the question of this process's own flags takes Enter.
bool handleUriLink(UiEngine& engine, const QStringList& cmdArgs, const QString& uriString = {});
inline constexpr int kQuestionSeenMs = 1000;

}  // namespace veltrano::ui
