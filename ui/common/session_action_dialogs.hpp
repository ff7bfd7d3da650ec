// Dialogs that act on a running session's remote device: the elevation chain
// (block notice → request → waiting, and the error leading back to the
// request) under tags of the session id and a kind, and the peer account's
// OS password, restarting the device and switching sides.
// Threading: GUI thread only.
#pragma once

#include <QString>
#include <QVariant>
#include <functional>
#include <optional>

namespace veltrano::ui {

class UiEngine;
class OverlayDialogManager;

struct ActionSession {
  UiEngine& engine;
  OverlayDialogManager& dialogs;
  QByteArray sessionId;    // as the core's session functions take it
  QString sessionIdText; // the tag prefix
};

void showOnBlockDialog(const ActionSession& s, const QString& type, const QString& title, const QString& text);
void showRequestElevationDialog(const ActionSession& s);
void showWaitUacDialog(const ActionSession& s, const QString& type);
void showElevationError(const ActionSession& s, const QString& type, const QString& title, const QString& text);
// The peer's system sessions to choose from ([{"sid","name"}]); an empty or
// unreadable list shows nothing and leaves the open dialogs alone.
void showWindowsSessionsDialog(const ActionSession& s, const QString& title, const QString& text,
                               const QString& sessionsJson);
void showSetOSPassword(const ActionSession& s, bool login, std::optional<QString> osPassword,
                       std::function<void()> callback);
// Longest peer user or host name the restart question shows.
inline constexpr qsizetype kMaxPeerNameChars = 64;
// Asks before restarting; only OK sends the restart. The peer's names are its own texts.
void showRestartRemoteDevice(const ActionSession& s, const QString& peerId, const QString& peerUser,
                             const QString& peerHost);
// The remote user is to control this device: OK waits for the switch, then ends the session.
void showConfirmSwitchSidesDialog(const ActionSession& s, const QString& peerId);

}  // namespace veltrano::ui
