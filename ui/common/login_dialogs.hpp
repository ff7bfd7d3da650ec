// The dialogs a connecting session shows for the controlled side's
// questions: the connection password, an account of its system, the
// two-factor code, a wrong password, and the wait for the remote user's
// accept. Each belongs to one session's dialog manager, first dismisses the
// others there, hands the answer to the core and shows the busy dialog;
// cancelling closes the session's tab.
// Threading: GUI thread only.
#pragma once

#include <QString>
#include <QVariant>

namespace veltrano::ui {

class UiEngine;
class OverlayDialogManager;

struct LoginSession {
  UiEngine& engine;
  OverlayDialogManager& dialogs;
  QByteArray sessionId;  // as the core's session functions take it
  QString peerId;      // the key of the session's tab
};

void enterPasswordDialog(const LoginSession& s);
void enterUserLoginDialog(const LoginSession& s, bool waitForAccept);
void enterUserLoginAndPasswordDialog(const LoginSession& s);
void enter2FaDialog(const LoginSession& s);
void wrongPasswordDialog(const LoginSession& s, const QString& type, const QString& title, const QString& text);
void showWaitAcceptDialog(const LoginSession& s, const QString& type, const QString& title, const QString& text);

}  // namespace veltrano::ui
