#include "ui/common/login_dialogs.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QVBoxLayout>
#include <memory>

#include "ui/common/dialog_fields.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"

namespace veltrano::ui {
namespace {

struct Fields {
  bool osUser = false, password = false, waitForAccept = false;
  QString osDescription;
};

// A tip above its fields, at most three lines of 16 points.
QLabel* tip(UiEngine& e, const QString& key) {
  auto* l = plainTextLabel(translate(e, key), QStringLiteral("loginTip"));
  l->setWordWrap(true);
  QFont f = l->font();
  f.setPointSizeF(16);
  l->setFont(f);
  l->setMaximumHeight(l->fontMetrics().lineSpacing() * 3);
  return l;
}

// The blue lock and, 10 px after it, "Password Required", centred.
QWidget* passwordTitle(UiEngine& e) {
  auto* w = new QWidget();
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addStretch(1);
  constexpr int kSide = 20;
  QPixmap lock(kSide, kSide);
  lock.fill(Qt::transparent);
  {
    QPainter p(&lock);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor blue(0, 113, 255);
    p.setPen(QPen(blue, 2.2));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(5.5, 1.5, 9, 10), 0, 180 * 16);  // the shackle
    p.drawLine(QPointF(5.5, 6.5), QPointF(5.5, 9));
    p.drawLine(QPointF(14.5, 6.5), QPointF(14.5, 9));
    p.setPen(Qt::NoPen);
    p.setBrush(blue);
    p.drawRoundedRect(QRectF(3, 9, 14, 10), 2.5, 2.5);  // the body
  }
  auto* icon = new QLabel();
  icon->setObjectName("title-icon");
  icon->setPixmap(lock);
  row->addWidget(icon);
  auto* title = new QLabel(translate(e, "Password Required"));
  title->setObjectName("title-text");
  title->setTextFormat(Qt::PlainText);
  QFont f = title->font();
  f.setPointSizeF(19);  // a dialog title's size, above the 16 pt tips
  title->setFont(f);
  row->addWidget(title);
  row->addStretch(1);
  return w;
}

void loggingIn(const LoginSession& s) {
  UiEngine* e = &s.engine;
  const QString peer = s.peerId;
  s.dialogs.showLoading(translate(s.engine, "Logging in..."), [e, peer] { closeConnection(*e, peer); });
}

void connectDialog(const LoginSession& s, Fields f) {
  auto run = [s, f](bool remember) {
    s.dialogs.dismissAll();
    auto rememberFlag = std::make_shared<bool>(remember);
    UiEngine* e = &s.engine;
    (void)s.dialogs.show([s, f, rememberFlag, e](Dialog& dialog) -> QWidget* {
      Dialog* d = &dialog;
      auto* content = new QWidget();
      content->setObjectName("loginContent");
      auto* col = new QVBoxLayout(content);
      DialogTextField* user = nullptr;
      PasswordWidget *osPassword = nullptr, *password = nullptr;
      if (f.osUser) {
        if (!f.osDescription.isEmpty()) {
          col->addWidget(tip(*e, f.osDescription));
          col->addSpacing(8);
        }
        user = new DialogTextField(translate(*e, "Username"));
        user->setObjectName("osUsername");
        col->addWidget(user);
        QObject::connect(user->edit(), &QLineEdit::textChanged, user, [user] {
          if (!user->errorText().isEmpty()) user->setErrorText({});
        });
        osPassword = new PasswordWidget(*e, false);
        osPassword->setObjectName("osPassword");
        col->addWidget(osPassword);
      }
      if (f.osUser && f.password) col->addSpacing(12);
      if (f.password) {
        col->addWidget(tip(*e, "verify_veltrano_password_tip"));
        col->addSpacing(8);
        password = new PasswordWidget(*e, !f.osUser);
        password->setObjectName("password");
        col->addWidget(password);
        auto* check = new QCheckBox(translate(*e, "Remember password"));
        check->setObjectName("remember");
        check->setChecked(*rememberFlag);
        QObject::connect(check, &QCheckBox::toggled, check, [rememberFlag](bool on) { *rememberFlag = on; });
        col->addWidget(check);
      }
      QPointer<DialogTextField> pu = user;
      QPointer<PasswordWidget> po = osPassword, pp = password;
      auto cancel = [d, e, peer = s.peerId] {
        d->close();
        closeConnection(*e, peer);
      };
      auto submit = [s, f, d, pu, po, pp, rememberFlag, e] {
        if (pu && pu->text().trimmed().isEmpty()) {
          pu->setErrorText(translate(*e, "Empty Username"));
          return;
        }
        const QString osUser = pu ? pu->text().trimmed() : QString();
        const QString osPass = po ? po->text().trimmed() : QString();
        const QString pass = pp ? pp->text().trimmed() : QString();
        if (pp && pass.isEmpty()) return;  // refused in place
        e->core().session_login(s.sessionId, osUser, osPass, pass, *rememberFlag);
        d->close();
        if (f.waitForAccept) {
          showWaitAcceptDialog(s, "wait-remote-accept-nook", "Prompt",
                               "Please wait for the remote side to accept your session request...");
        } else {
          loggingIn(s);
        }
      };
      CustomAlertDialogSpec spec;
      spec.title = passwordTitle(*e);
      spec.content = content;
      spec.actions = {dialogButton(*e, "Cancel", cancel, {.icon = {}, .isOutline = true}), dialogButton(*e, "OK", submit)};
      spec.onSubmit = submit;
      spec.onCancel = cancel;
      return new CustomAlertDialog(std::move(spec));
    });
  };
  if (!f.password) {
    run(false);
    return;
  }
  // The core's next box (the wait for the peer's accept) may come before
  // this answer; the later box stays. A page gone meanwhile takes its dialogs.
  const int asked = s.dialogs.generation();
  QPointer<OverlayDialogManager> dialogs = &s.dialogs;
  s.engine.core().session_get_remember(s.sessionId, [run, asked, dialogs](std::optional<bool> v) {
    if (dialogs && dialogs->generation() == asked) run(v.value_or(false));
  });
}

}  // namespace

void enterPasswordDialog(const LoginSession& s) { connectDialog(s, {.osUser = false, .password = true, .waitForAccept = false, .osDescription = {}}); }

void enterUserLoginDialog(const LoginSession& s, bool waitForAccept) {
  connectDialog(s, {.osUser = true, .password = false, .waitForAccept = waitForAccept, .osDescription = "terminal-admin-login-tip"});
}

void enterUserLoginAndPasswordDialog(const LoginSession& s) {
  connectDialog(s, {.osUser = true, .password = true, .waitForAccept = false, .osDescription = "terminal-admin-login-tip"});
}

void enter2FaDialog(const LoginSession& s) {
  s.dialogs.dismissAll();
  UiEngine* e = &s.engine;
  const bool offerTrust = s.engine.core().session_get_enable_trusted_devices(s.sessionId);
  (void)s.dialogs.show([s, e, offerTrust](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto trust = std::make_shared<bool>(false);
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    QPushButton* ok = nullptr;
    auto* field = new Dialog2FaField(*e, translate(*e, "Verification code"), {});
    col->addWidget(field);
    if (offerTrust) {
      auto* check = new QCheckBox(translate(*e, "Trust this device"));
      check->setObjectName("trust");
      QObject::connect(check, &QCheckBox::toggled, check, [trust](bool on) { *trust = on; });
      col->addWidget(check);
    }
    QPointer<Dialog2FaField> pf = field;
    auto cancel = [d, e, peer = s.peerId] {
      d->close();
      closeConnection(*e, peer);
    };
    // Enter submits only a ready code.
    auto submit = [s, d, pf, trust, e] {
      if (!pf || !pf->isReady()) return;
      e->core().session_send2fa(s.sessionId, pf->text().trimmed(), *trust);
      d->close();
      loggingIn(s);
    };
    ok = dialogButton(*e, "OK", submit);
    ok->setEnabled(false);
    QPointer<QPushButton> pok = ok;
    QObject::connect(field->edit(), &QLineEdit::textChanged, field, [pok, pf] {
      if (pok && pf) pok->setEnabled(pf->isReady());
    });
    CustomAlertDialogSpec spec;
    auto* title = new QLabel(translate(*e, "enter-2fa-title"));
    title->setTextFormat(Qt::PlainText);
    spec.title = title;
    spec.content = content;
    spec.actions = {dialogButton(*e, "Cancel", cancel, {.icon = {}, .isOutline = true}), ok};
    spec.onSubmit = submit;
    spec.onCancel = cancel;
    return new CustomAlertDialog(std::move(spec));
  });
}

void wrongPasswordDialog(const LoginSession& s, const QString& type, const QString& title, const QString& text) {
  s.dialogs.dismissAll();
  UiEngine* e = &s.engine;
  (void)s.dialogs.show([s, e, type, title, text](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto cancel = [d, e, peer = s.peerId] {
      d->close();
      closeConnection(*e, peer);
    };
    auto retry = [s] { enterPasswordDialog(s); };
    CustomAlertDialogSpec spec;
    spec.content = msgboxContent(*e, type, title, text);
    spec.actions = {dialogButton(*e, "Cancel", cancel, {.icon = {}, .isOutline = true}), dialogButton(*e, "Retry", retry)};
    spec.onSubmit = retry;
    spec.onCancel = cancel;
    return new CustomAlertDialog(std::move(spec));
  });
}

void showWaitAcceptDialog(const LoginSession& s, const QString& type, const QString& title, const QString& text) {
  s.dialogs.dismissAll();
  UiEngine* e = &s.engine;
  (void)s.dialogs.show([s, e, type, title, text](Dialog&) -> QWidget* {
    auto cancel = [e, peer = s.peerId] { closeConnection(*e, peer); };
    CustomAlertDialogSpec spec;
    spec.content = msgboxContent(*e, type, title, text);
    spec.actions = {dialogButton(*e, "Cancel", cancel, {.icon = {}, .isOutline = true})};
    spec.onCancel = cancel;
    return new CustomAlertDialog(std::move(spec));
  });
}

}  // namespace veltrano::ui
