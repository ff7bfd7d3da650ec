#include "ui/common/session_action_dialogs.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDebug>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

#include "ui/common/dialog_fields.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/foreign_text.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"

namespace veltrano::ui {
namespace {

QString tagOf(const ActionSession& s, const QString& kind) { return s.sessionIdText + kind; }

QLabel* plain(const QString& text) {
  auto* l = plainTextLabel(text);
  l->setWordWrap(true);
  return l;
}

// A line under a radio option, in 13-pixel text, indented to the option's
// label; a click on it chooses the option.
class OptionHint final : public QLabel {
 public:
  OptionHint(const QString& text, QRadioButton* option) : QLabel(text), option_(option) {
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    QFont f = font();
    f.setPixelSize(13);
    setFont(f);
    QStyleOptionButton o;
    o.initFrom(option);
    const int indent = option->style()->subElementRect(QStyle::SE_RadioButtonContents, &o, option).left();
    setContentsMargins(std::max(0, indent), 0, 0, 0);
  }

 protected:
  void mousePressEvent(QMouseEvent* e) override {
    if (option_) option_->setChecked(true);
    QLabel::mousePressEvent(e);
  }

 private:
  QPointer<QRadioButton> option_;
};

}  // namespace

void showOnBlockDialog(const ActionSession& s, const QString& type, const QString& title, const QString& text) {
  if (s.dialogs.existing(tagOf(s, "-wait-uac")) || s.dialogs.existing(tagOf(s, "-request-elevation"))) return;
  UiEngine* e = &s.engine;
  const QString body = translate(s.engine, text) + (type.contains("uac") ? "\n" : "\n\n") +
                       translate(s.engine, "request_elevation_tip");
  (void)s.dialogs.show(
      [s, e, type, title, body](Dialog& dialog) -> QWidget* {
        Dialog* d = &dialog;
        auto wait = [d] { d->close(); };
        auto request = [d, s] {
          d->close();
          showRequestElevationDialog(s);
        };
        CustomAlertDialogSpec spec;
        spec.content = msgboxContent(*e, type, title, body);
        spec.actions = {dialogButton(*e, "Wait", wait, {.icon = {}, .isOutline = true}),
                        dialogButton(*e, "Request Elevation", request)};
        spec.onSubmit = request;
        spec.onCancel = wait;
        return new CustomAlertDialog(std::move(spec));
      },
      withTag(tagOf(s, "-" + type)));
}

void showRequestElevationDialog(const ActionSession& s) {
  s.dialogs.dismissAll();
  UiEngine* e = &s.engine;
  (void)s.dialogs.show(
      [s, e](Dialog& dialog) -> QWidget* {
        Dialog* d = &dialog;
        auto* content = new QWidget();
        auto* col = new QVBoxLayout(content);
        auto* ask = new QRadioButton(translate(*e, "Ask the remote user for authentication"));
        auto* logon = new QRadioButton(translate(*e, "Transmit the username and password of administrator"));
        logon->setObjectName("logon");
        ask->setChecked(true);
        auto* group = new QButtonGroup(content);
        group->addButton(ask);
        group->addButton(logon);
        // The first option's second line belongs to its label: a click there chooses it too.
        auto* askHint = new OptionHint(translate(*e, "Choose this if the remote account is administrator"), ask);
        askHint->setObjectName("askHint");
        col->setSpacing(0);
        col->addWidget(ask);
        col->addWidget(askHint);
        col->addSpacing(15);
        col->addWidget(logon);
        auto* fields = new QWidget();
        auto* fcol = new QVBoxLayout(fields);
        fcol->setContentsMargins(35, 10, 0, 0);
        fcol->addWidget(plain(translate(*e, "still_click_uac_tip")));
        auto* user = new DialogTextField(translate(*e, "Username"));
        user->setObjectName("elevationUser");
        user->edit()->setPlaceholderText(translate(*e, "elevation_username_tip"));
        auto* pass = new PasswordWidget(*e, false);
        pass->setObjectName("elevationPassword");
        fcol->addWidget(user);
        fcol->addWidget(pass);
        fields->setVisible(false);
        QObject::connect(logon, &QRadioButton::toggled, fields, &QWidget::setVisible);
        col->addWidget(fields);
        QPointer<QRadioButton> pl = logon;
        QPointer<DialogTextField> pu = user;
        QPointer<PasswordWidget> pp = pass;
        auto submit = [s, e, d, pl, pu, pp] {
          if (pl && pl->isChecked()) {
            // Every field is checked again on each submit; the first empty one stops it.
            const bool noUser = pu->text().isEmpty(), noPass = pp->text().isEmpty();
            pu->setErrorText(noUser ? translate(*e, "Empty Username") : QString());
            pp->setErrorText(!noUser && noPass ? translate(*e, "Empty Password") : QString());
            if (noUser || noPass) return;
            e->core().session_elevate_with_logon(s.sessionId, pu->text(), pp->text());
          } else {
            e->core().session_elevate_direct(s.sessionId);
          }
          d->close();
          showWaitUacDialog(s, "wait-uac");
        };
        auto cancel = [d] { d->close(); };
        CustomAlertDialogSpec spec;
        spec.title = plain(translate(*e, "Request Elevation"));
        spec.content = content;
        spec.actions = {dialogButton(*e, "Cancel", cancel, {.icon = {}, .isOutline = true}),
                        dialogButton(*e, "OK", submit)};
        spec.onSubmit = submit;
        spec.onCancel = cancel;
        return new CustomAlertDialog(std::move(spec));
      },
      withTag(tagOf(s, "-request-elevation")));
}

void showWaitUacDialog(const ActionSession& s, const QString& type) {
  s.dialogs.dismissAll();
  UiEngine* e = &s.engine;
  (void)s.dialogs.show(
      [e, type](Dialog& dialog) -> QWidget* {
        Dialog* d = &dialog;
        CustomAlertDialogSpec spec;
        spec.content = msgboxContent(*e, type, "Wait", "wait_accept_uac_tip");
        spec.actions = {dialogButton(*e, "OK", [d] { d->close(); })};
        return new CustomAlertDialog(std::move(spec));
      },
      withTag(tagOf(s, "-wait-uac")));
}

void showElevationError(const ActionSession& s, const QString& type, const QString& title, const QString& text) {
  UiEngine* e = &s.engine;
  (void)s.dialogs.show(
      [s, e, type, title, text](Dialog& dialog) -> QWidget* {
        Dialog* d = &dialog;
        auto cancel = [d] { d->close(); };
        CustomAlertDialogSpec spec;
        spec.content = msgboxContent(*e, type, title, text);
        spec.actions = {dialogButton(*e, "Cancel", cancel, {.icon = {}, .isOutline = true})};
        if (text != QLatin1String("No permission")) {
          auto retry = [d, s] {
            d->close();
            showRequestElevationDialog(s);
          };
          spec.actions.push_back(dialogButton(*e, "Retry", retry));
          spec.onSubmit = retry;
        }
        spec.onCancel = cancel;
        return new CustomAlertDialog(std::move(spec));
      },
      withTag(tagOf(s, "-" + type)));
}

namespace {

void showSetOSPasswordDialog(const ActionSession& s, bool login, const QString& stored, bool storedAutoLogin,
                             std::function<void()> callback) {
  UiEngine* e = &s.engine;
  auto autoLogin = std::make_shared<bool>(storedAutoLogin);
  (void)s.dialogs.show([s, e, login, stored, autoLogin, callback](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    auto* pass = new PasswordWidget(*e, true);
    pass->setObjectName("osPassword");
    pass->edit()->setText(stored);
    col->addWidget(pass);
    auto* check = new QCheckBox(translate(*e, "Auto Login"));
    check->setObjectName("autoLogin");
    check->setChecked(*autoLogin);
    QObject::connect(check, &QCheckBox::toggled, check, [autoLogin](bool on) { *autoLogin = on; });
    col->addWidget(check);
    QPointer<PasswordWidget> pp = pass;
    auto cancel = [d, callback] {
      d->close();
      if (callback) callback();
    };
    auto submit = [s, e, d, pp, login, autoLogin, callback] {
      const QString p = pp ? pp->text().trimmed() : QString();
      e->core().session_peer_option(s.sessionId, "os-password", p);
      e->core().session_peer_option(s.sessionId, "auto-login", *autoLogin ? "Y" : "");
      if (!p.isEmpty() && login) e->core().session_input_os_password(s.sessionId, p);
      d->close();
      if (callback) callback();
    };
    CustomAlertDialogSpec spec;
    spec.title = plain(translate(*e, "OS Password"));
    spec.content = content;
    spec.actions = {dialogButton(*e, "Cancel", cancel, {.icon = {}, .isOutline = true}), dialogButton(*e, "OK", submit)};
    spec.onSubmit = submit;
    spec.onCancel = cancel;
    return new CustomAlertDialog(std::move(spec));
  });
}

}  // namespace

void showSetOSPassword(const ActionSession& s, bool login, std::optional<QString> osPassword,
                       std::function<void()> callback) {
  // The stored options come from the core later; the dialog opens on their answers.
  QPointer<UiEngine> ep(&s.engine);
  QPointer<OverlayDialogManager> dp(&s.dialogs);
  const QByteArray sid = s.sessionId;
  const QString sidText = s.sessionIdText;
  auto withAutoLogin = [ep, dp, sid, sidText, login, callback](const QString& stored) {
    if (!ep || !dp) return;
    ep->core().session_get_option(sid, "auto-login", [ep, dp, sid, sidText, login, callback, stored](const std::optional<QString>& autoLogin) {
                      if (!ep || !dp) return;
                      showSetOSPasswordDialog(ActionSession{*ep, *dp, sid, sidText}, login, stored,
                                              !autoLogin.value_or(QString()).isEmpty(), callback);
                    });
  };
  if (osPassword) {
    withAutoLogin(*osPassword);
    return;
  }
  s.engine.core().session_get_option(s.sessionId, "os-password", [withAutoLogin](const std::optional<QString>& stored) { withAutoLogin(stored.value_or(QString())); });
}

void showWindowsSessionsDialog(const ActionSession& s, const QString& title, const QString& text,
                               const QString& sessionsJson) {
  constexpr int kMaxSessions = 64;
  QStringList sids, names;
  for (const QJsonValue& v : QJsonDocument::fromJson(sessionsJson.toUtf8()).array()) {
    const QJsonObject o = v.toObject();
    if (!o.value("sid").isString() || sids.size() >= kMaxSessions) continue;
    sids << o.value("sid").toString().left(64);
    names << o.value("name").toString().left(128);
  }
  if (sids.isEmpty()) {
    qWarning() << "No readable session list; nothing to choose";
    return;
  }
  s.dialogs.dismissAll();
  UiEngine* e = &s.engine;
  (void)s.dialogs.show([s, e, title, text, sids, names](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* content = new QWidget();
    auto* col = new QVBoxLayout(content);
    col->addWidget(msgboxContent(*e, "", title, text));
    auto* combo = new QComboBox();
    combo->setObjectName("sessions");
    for (qsizetype i = 0; i < sids.size(); ++i) combo->addItem(names[i], sids[i]);  // plain text labels
    col->addWidget(combo);
    QPointer<QComboBox> pc = combo;
    auto connect = [s, e, d, pc] {
      e->core().session_send_selected_session_id(s.sessionId, pc ? pc->currentData().toString() : QString());
      d->close();
    };
    CustomAlertDialogSpec spec;
    spec.content = content;
    spec.actions = {dialogButton(*e, "Connect", connect)};
    return new CustomAlertDialog(std::move(spec));
  });
}

void showRestartRemoteDevice(const ActionSession& s, const QString& peerId, const QString& peerUser,
                             const QString& peerHost) {
  UiEngine* e = &s.engine;
  // The user and host are the peer's words.
  const QString body = translate(s.engine, "Are you sure you want to restart") + " \n" +
                       foreignText(peerUser, kMaxPeerNameChars, Breaks::spaces, true) + "@" +
                       foreignText(peerHost, kMaxPeerNameChars, Breaks::spaces, true) + "(" + foreignText(peerId) + ") ?";
  (void)s.dialogs.show([s, e, body](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto* title = new QWidget();
    auto* row = new QHBoxLayout(title);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* icon = plainTextLabel(QStringLiteral("\u26A0"), "warningIcon");
    QFont f = icon->font();
    f.setPointSize(28);
    icon->setFont(f);
    icon->setStyleSheet("color: #ff5757");
    row->addWidget(icon);
    row->addWidget(plain(translate(*e, "Restart remote device")));
    row->addStretch(1);
    auto cancel = [d] { d->close(); };
    auto ok = [s, e, d] {
      d->close();
      e->core().session_restart_remote_device(s.sessionId);
    };
    CustomAlertDialogSpec spec;
    spec.title = title;
    spec.content = plain(body);
    spec.content->setObjectName("restartText");
    spec.actions = {dialogButton(*e, "Cancel", cancel, {.icon = {}, .isOutline = true}), dialogButton(*e, "OK", ok)};
    spec.onSubmit = ok;
    spec.onCancel = cancel;
    return new CustomAlertDialog(std::move(spec));
  });
}

void showConfirmSwitchSidesDialog(const ActionSession& s, const QString& peerId) {
  UiEngine* e = &s.engine;
  (void)s.dialogs.show([s, e, peerId](Dialog& dialog) -> QWidget* {
    Dialog* d = &dialog;
    auto cancel = [d] { d->close(); };
    auto ok = [s, e, peerId] {
      QPointer<UiEngine> ep(e);
      // Closing the session's tab takes this dialog with it.
      e->core().session_switch_sides(s.sessionId, [ep, peerId] {
        if (ep) closeConnection(*ep, peerId);
      });
    };
    CustomAlertDialogSpec spec;
    spec.content = msgboxContent(*e, "info", "Switch Sides", "Please confirm if you want to share your desktop?");
    spec.actions = {dialogButton(*e, "Cancel", cancel, {.icon = {}, .isOutline = true}), dialogButton(*e, "OK", ok)};
    spec.onSubmit = ok;
    spec.onCancel = cancel;
    return new CustomAlertDialog(std::move(spec));
  });
}

}  // namespace veltrano::ui
