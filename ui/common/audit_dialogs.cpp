#include "ui/common/audit_dialogs.hpp"

#include <QCheckBox>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QPointer>
#include <QProgressBar>
#include <QVBoxLayout>
#include <memory>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/http_service.hpp"

namespace veltrano::ui {

// The note's upload once the API server is known; `finish` runs once either way.
static void sendAuditNote(UiEngine& engine, OwnHttpRoute* own, const QString& api, const QString& guid,
                          const QString& note, const std::function<void()>& finish);

bool allowAskForNoteAtEndOfConnection(const AuditSession& s, bool closing) {
  if (!mainGetLocalBoolOptionSync(s.engine, QStringLiteral("allow-ask-for-note"))) return false;
  if (s.engine.core().session_get_audit_server_sync(s.sessionId, QStringLiteral("conn")).isEmpty()) return false;
  if (s.engine.core().session_get_audit_guid(s.sessionId).isEmpty()) return false;
  if (!s.engine.core().session_get_last_audit_note(s.sessionId).isEmpty()) return false;
  if (closing) return s.engine.core().will_session_close_close_session(s.sessionId);
  return true;
}

void updateAuditNoteByGuid(UiEngine& engine, OwnHttpRoute* own, const QString& guid, const QString& note,
                           std::function<void()> done) {
  // The note is the user's text about a peer: it stays out of the log.
  qInfo().noquote() << "Updating audit note for GUID: " + guid;
  auto once = std::make_shared<std::function<void()>>(std::move(done));
  auto finish = [once] {
    if (*once) {
      auto f = std::move(*once);
      *once = nullptr;
      f();
    }
  };
  engine.clock->after(kAuditUploadWaitMs, [once, finish] {
    if (!*once) return;
    qInfo() << "updateAuditNoteByGuid timeout after 6s";
    finish();
  });
  QPointer<UiEngine> ep(&engine);
  engine.core().main_get_api_server([ep, own, guid, note, once, finish](const QString& a) {
    if (!ep || !*once) return;
    const QString api = a;
    if (api.isEmpty()) {
      qInfo() << "API server is empty, cannot update audit note";
      finish();
      return;
    }
    sendAuditNote(*ep, own, api, guid, note, finish);
  });
}

static void sendAuditNote(UiEngine& engine, OwnHttpRoute* own, const QString& api, const QString& guid,
                          const QString& note, const std::function<void()>& finish) {
  auto http = std::make_shared<HttpService>(engine, own);
  HttpHeaders headers = getHttpHeaders(engine);
  headers.insert(QStringLiteral("Content-Type"), QStringLiteral("application/json"));
  HttpRequest req;
  req.url = api + "/api/audit";
  req.method = HttpMethod::put;
  req.headers = headers;
  req.body = QString::fromUtf8(QJsonDocument(QJsonObject{{"guid", guid}, {"note", note}}).toJson(QJsonDocument::Compact));
  http->sendRequest(req, [http, guid, finish](HttpResult r) mutable {
    if (!r.ok()) {
      qInfo().noquote() << "Error updating audit note:" << QString::fromStdString(r.error());
    } else if (r->statusCode == 200) {
      qInfo().noquote() << "Successfully updated audit note for GUID: " + guid;
    } else {
      qInfo().noquote() << "Failed to update audit note. Status:" << r->statusCode;
    }
    finish();
    http.reset();  // the service goes with its last answer
  });
}

NoteEdit::NoteEdit(UiEngine& engine, std::function<void()> onEscape, QWidget* parent)
    : QPlainTextEdit(parent), onEscape_(std::move(onEscape)) {
  setObjectName("note");
  setPlaceholderText(translate(engine, "input note here"));
  setMinimumHeight(120);
  QObject::connect(this, &QPlainTextEdit::textChanged, this, [this] {
    const QString t = toPlainText();
    if (t.size() <= kMaxNoteLength) return;
    setPlainText(t.left(kMaxNoteLength));  // the field takes no more
    moveCursor(QTextCursor::End);
  });
}

void NoteEdit::armKeys() { installEventFilter(this); }  // installed last, so it sees the keys before the dialog

bool NoteEdit::eventFilter(QObject* watched, QEvent* event) {
  if (watched != this || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)) return false;
  const int key = static_cast<QKeyEvent*>(event)->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    if (event->type() == QEvent::KeyPress) insertPlainText(QStringLiteral("\n"));
    return true;
  }
  if (key == Qt::Key_Escape) {
    if (event->type() == QEvent::KeyPress && onEscape_) onEscape_();
    return true;
  }
  return false;
}

void showConnEndAuditDialogCloseCanceled(const AuditSession& s, std::function<void(bool)> done, const QString& type,
                                         const QString& title, const QString& text, bool peerText) {
  const bool closing = type.isEmpty();
  if (!allowAskForNoteAtEndOfConnection(s, closing)) {
    done(false);
    return;
  }
  s.dialogs.dismissAll();
  UiEngine* e = &s.engine;
  auto askAgain = std::make_shared<bool>(mainGetLocalBoolOptionSync(s.engine, "allow-ask-for-note"));
  const bool fixed = isOptionFixed(s.engine, "allow-ask-for-note");
  auto inProgress = std::make_shared<bool>(false);
  auto answered = std::make_shared<std::function<void(bool)>>(std::move(done));
  auto answer = [answered](bool v) {
    if (*answered) {
      auto f = std::move(*answered);
      *answered = nullptr;
      f(v);
    }
  };
  (void)s.dialogs.show([s, e, closing, type, title, text, peerText, askAgain, fixed, inProgress,
                        answer](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* content = new QWidget();
    content->setFixedWidth(350);
    auto* col = new QVBoxLayout(content);
    col->addWidget(closing ? msgboxContent(*e, "info", "Close", "Are you sure to close the connection?")
                           : msgboxContent(*e, type, title, text, peerText));
    col->addSpacing(16);
    auto inProgressCancel = inProgress;
    auto cancel = [d, answer, inProgressCancel] {
      if (*inProgressCancel) return;  // the note is being saved
      d->close();
      answer(true);
    };
    auto* note = buildNoteTextField(*e, cancel);
    col->addWidget(note);
    if (!fixed) {
      auto* check = new QCheckBox(translate(*e, "note-at-conn-end-tip"));
      check->setObjectName("askAgain");
      check->setChecked(*askAgain);
      QObject::connect(check, &QCheckBox::toggled, check, [askAgain](bool on) { *askAgain = on; });
      col->addWidget(check);
    }
    auto* progress = new QProgressBar();
    progress->setRange(0, 0);
    progress->setFixedHeight(4);
    progress->hide();
    col->addWidget(progress);
    QPointer<NoteEdit> pn = note;
    QPointer<QProgressBar> pp = progress;
    // Uploads the note (when there is one) and stores the tick, then answers.
    auto buttons = std::make_shared<std::vector<QPointer<QPushButton>>>();
    auto save = [s, e, d, pn, pp, askAgain, fixed, inProgress, answer, buttons](bool result,
                                                                                 std::function<void()> after) {
      if (*inProgress) return;
      *inProgress = true;
      if (pp) pp->show();
      for (const auto& b : *buttons) {
        if (b) b->setEnabled(false);
      }
      const QString typed = pn ? pn->toPlainText() : QString();
      auto store = [e, d, askAgain, fixed, answer, result, after] {
        if (!fixed) mainSetLocalBoolOption(*e, "allow-ask-for-note", *askAgain);
        d->close();
        answer(result);
        if (after) after();
      };
      if (typed.isEmpty()) {
        store();
        return;
      }
      const QString guid = e->core().session_get_audit_guid(s.sessionId);
      updateAuditNoteByGuid(*e, s.own, guid, typed, store);
    };
    auto submit = [save] { save(false, {}); };
    CustomAlertDialogSpec spec;
    spec.content = content;
    spec.actions.push_back(dialogButton(*e, "OK", submit));
    if ((type == "relay-hint" || type == "relay-hint2") && s.reconnect) {
      const auto reconnect = s.reconnect;
      spec.actions.push_back(
          dialogButton(*e, "Retry", [save, reconnect] { save(true, [reconnect] { reconnect(false); }); }));
      if (type == "relay-hint2")
        spec.actions.push_back(
            dialogButton(*e, "Connect via relay", [save, reconnect] { save(true, [reconnect] { reconnect(true); }); }));
    }
    if (closing) spec.actions.push_back(dialogButton(*e, "Cancel", cancel, {.icon = {}, .isOutline = true}));
    for (QWidget* b : spec.actions) buttons->push_back(qobject_cast<QPushButton*>(b));  // disabled while in progress
    spec.onSubmit = submit;
    spec.onCancel = cancel;
    auto* view = new CustomAlertDialog(std::move(spec));
    note->armKeys();
    note->setFocus();
    return view;
  });
}

NoteEdit* buildNoteTextField(UiEngine& engine, std::function<void()> onEscape) {
  return new NoteEdit(engine, std::move(onEscape));
}

void showAuditDialog(const AuditSession& s) {
  UiEngine* e = &s.engine;
  const QString last = s.engine.core().session_get_last_audit_note(s.sessionId);
  (void)s.dialogs.show([s, e, last](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto cancel = [d] { d->close(); };
    auto* note = buildNoteTextField(*e, cancel);
    note->setPlainText(last);
    note->setFixedSize(250, 120);
    QPointer<NoteEdit> pn = note;
    auto ok = [s, e, d, pn] {
      e->core().session_send_note(s.sessionId, pn ? pn->toPlainText() : QString());
      d->close();
    };
    CustomAlertDialogSpec spec;
    spec.title = plainTextLabel(translate(*e, "Note"));
    spec.content = note;
    spec.actions = {dialogButton(*e, "Cancel", cancel, {.icon = {}, .isOutline = true}), dialogButton(*e, "OK", ok)};
    spec.onSubmit = ok;
    spec.onCancel = cancel;
    auto* view = new CustomAlertDialog(std::move(spec));
    note->armKeys();
    note->setFocus();
    return view;
  });
}

void clientClose(const AuditSession& s) {
  if (allowAskForNoteAtEndOfConnection(s, true)) {
    UiEngine* e = &s.engine;
    const QString peer = s.peerId;
    showConnEndAuditDialogCloseCanceled(s, [e, peer](bool cancelled) {
      if (!cancelled) closeConnection(*e, peer);
    });
    return;
  }
  msgBox(s.engine, s.peerId, "info", "Close", "Are you sure to close the connection?", "", s.dialogs);
}

}  // namespace veltrano::ui
