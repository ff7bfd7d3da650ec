// Audit notes at the end of a session: whether to ask for one, the dialog
// that asks instead of the plain close confirmation, the note's upload to
// the API server (PUT /api/audit, given up after 6 s) and the session
// page's close action.
// Threading: GUI thread only.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QVariant>
#include <functional>
#include <optional>

namespace veltrano::ui {

class UiEngine;
class OverlayDialogManager;
class OwnHttpRoute;

inline constexpr int kMaxNoteLength = 256;
inline constexpr int kAuditUploadWaitMs = 6000;

struct AuditSession {
  UiEngine& engine;
  OverlayDialogManager& dialogs;
  QByteArray sessionId;
  QString peerId;  // the key of the session's tab
  OwnHttpRoute* own = nullptr;  // the HTTP layer's own route
  // The session's reconnect, offered by the relay hints' Retry and "Connect via relay".
  std::function<void(bool forceRelay)> reconnect = {};
};

bool allowAskForNoteAtEndOfConnection(const AuditSession& s, bool closing);
// Best effort: every outcome only logs; `done` runs once, at the latest after 6 s.
void updateAuditNoteByGuid(UiEngine& engine, OwnHttpRoute* own, const QString& guid, const QString& note,
                           std::function<void()> done);
// The end-of-session dialog; `done(true)` when the user cancelled the close.
// Nothing is shown (done(false)) when no note is to be asked. `peerText`:
// the text is the peer's words, shown as in a box (MsgBoxOptions::peerText).
void showConnEndAuditDialogCloseCanceled(const AuditSession& s, std::function<void(bool cancelled)> done,
                                         const QString& type = {}, const QString& title = {},
                                         const QString& text = {}, bool peerText = false);
// The session page's close action.
void clientClose(const AuditSession& s);
// The note during a session, prefilled with the last one sent; OK sends it
// as typed through the core.
void showAuditDialog(const AuditSession& s);
// The note input: at most 256 characters; Enter adds a line, Escape runs the
// escape action (armKeys after the dialog around it is made).
class NoteEdit : public QPlainTextEdit {
  Q_OBJECT
 public:
  NoteEdit(UiEngine& engine, std::function<void()> onEscape, QWidget* parent = nullptr);
  void armKeys();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::function<void()> onEscape_;
};

// The note input of both note dialogs.
NoteEdit* buildNoteTextField(UiEngine& engine, std::function<void()> onEscape);

}  // namespace veltrano::ui
