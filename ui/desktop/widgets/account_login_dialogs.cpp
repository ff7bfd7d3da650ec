#include "ui/desktop/widgets/account_login_dialogs.hpp"

#include <QCoreApplication>
#include <QDebug>
#include <QHBoxLayout>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>
#include <vector>

#include "ui/common/dialog_fields.hpp"
#include "ui/common/dialog_manager.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/oidc_sign_in.hpp"
#include "ui/common/options.hpp"
#include "ui/common/widgets/two_factor_dialogs.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/models/user_model.hpp"
#include "ui/common/http_service.hpp"

namespace veltrano::ui {
namespace {

constexpr const char* kPasswordLogin = "veltrano";
constexpr const char* kPendingLoginKey = "pendingLoginDialog";

// The open login dialog's waiting callers.
struct PendingLogin {
  std::vector<std::function<void(bool)>> callers;
};

QLabel* plain(const QString& text, const char* name = nullptr) {
  auto* l = plainTextLabel(text, name ? QString::fromLatin1(name) : QString());
  l->setWordWrap(true);
  return l;
}

// A failure without the server's own answer (no connection, an unreadable
// reply) reads as a sentence; the HTTP library's text goes to the log only.
QString failureText(UiEngine& e, const LoginFailure& f) {
  if (const auto* ex = std::get_if<RequestException>(&f)) return translate(e, ex->error);
  qWarning().noquote() << "account server request failed:" << std::get<QString>(f).left(1024);
  return translate(e, QStringLiteral("account_server_unreachable_tip"));
}

void deviceIds(UiEngine& e, std::function<void(QString, QString)> next) {
  e.core().call("main_get_my_id", {}, [&e, next](const QVariant& id) {
    e.core().call("main_get_uuid", {}, [id, next](const QVariant& uuid) { next(id.toString(), uuid.toString()); });
  });
}

}  // namespace

void verificationCodeDialog(UiEngine& engine, OverlayDialogManager& dialogs, UserModel& user,
                            const std::optional<UserPayload>& who, const std::optional<QString>& secret,
                            bool isEmailCheck, std::function<void(bool)> done) {
  UiEngine* e = &engine;
  UserModel* u = &user;
  ShowOptions options;
  options.onDone = [done](DialogResult r) {
    if (done) done(r && r->toBool());
  };
  (void)dialogs.show(
      [e, u, who, secret, isEmailCheck](Dialog& dialog) -> QWidget* {
        Dialog* d = &dialog;
        auto* content = new QWidget();
        content->setObjectName("verificationCode");
        content->setMaximumWidth(300);
        auto* col = new QVBoxLayout(content);
        if (isEmailCheck && who && !who->email.isEmpty()) {
          auto* email = new DialogTextField("Email");
          email->setObjectName("email");
          email->edit()->setText(who->email);
          email->edit()->setReadOnly(true);
          col->addWidget(email);
          col->addSpacing(8);
        }
        auto* progress = new QProgressBar();
        progress->setObjectName("progress");
        progress->setRange(0, 0);
        progress->hide();
        QPointer<QWidget> alive = content;
        auto field = std::make_shared<QPointer<DialogTextField>>();
        auto verifyButton = std::make_shared<QPointer<QPushButton>>();
        auto ready = [field, isEmailCheck] {
          if (!*field) return false;
          const QString code = (*field)->text();
          return isEmailCheck ? code.size() == 6 : TwoFaCodeRule::isReady(code);
        };
        auto verify = [e, u, d, who, secret, isEmailCheck, field, progress, alive, ready] {
          // One request per code: the sixth character and Verify never both send.
          if (!ready() || progress->isVisible()) return;
          const QString code = (*field)->text();
          progress->show();
          deviceIds(*e, [e, u, d, who, secret, isEmailCheck, field, progress, alive, code](QString id, QString uuid) {
            LoginRequest r{.username = who ? std::optional(who->name) : std::nullopt,
                           .password = std::nullopt,
                           .id = id,
                           .uuid = uuid,
                           .autoLogin = true,
                           .type = "email_code",
                           .verificationCode = code,
                           .tfaCode = isEmailCheck ? std::nullopt : std::optional(code),
                           .secret = secret};
            u->login(r, [e, d, field, progress, alive](LoginResult res) {
              if (!alive) return;
              progress->hide();
              auto setError = [field](const QString& t) {
                if (*field) (*field)->setErrorText(t);
              };
              if (const auto* ok = std::get_if<LoginResponse>(&res)) {
                if (ok->type == QString("access_token") && ok->accessToken) {
                  e->core().call("main_set_local_option", {"access_token", *ok->accessToken},
                                 [d](const QVariant&) { d->close(QVariant(true)); });
                  return;
                }
                setError("Failed, bad response from server");
                return;
              }
              setError(failureText(*e, std::get<LoginFailure>(res)));
            });
          });
        };
        DialogTextField* f = nullptr;
        auto changed = [field, verifyButton, ready] {
          if (*field) (*field)->setErrorText({});
          if (*verifyButton) (*verifyButton)->setEnabled(ready());
        };
        if (isEmailCheck) {
          f = new DialogEmailCodeField(*e, changed, verify);
        } else {
          f = new Dialog2FaField(*e, translate(*e, "Verification code"), changed, verify);
        }
        f->setObjectName("codeField");
        *field = f;
        col->addWidget(f);
        col->addWidget(progress);
        auto* verifyB = dialogButton(*e, "Verify", verify);
        verifyB->setEnabled(false);
        *verifyButton = verifyB;
        CustomAlertDialogSpec spec;
        spec.title = plain(translate(*e, "Verification code"));
        spec.content = content;
        spec.actions = {dialogButton(*e, "Cancel", [d] { d->close(); }, {.icon = {}, .isOutline = true}), verifyB};
        spec.onSubmit = verify;
        spec.onCancel = [d] { d->close(); };
        return new CustomAlertDialog(std::move(spec));
      },
      options);
}

void loginDialog(UiEngine& engine, OverlayDialogManager& dialogs, UserModel& user, std::function<void(bool)> done) {
  auto it = engine.instanceStore.find(kPendingLoginKey);
  if (it != engine.instanceStore.end() && it->second) {
    static_cast<PendingLogin*>(it->second.get())->callers.push_back(std::move(done));
    return;
  }
  auto pending = std::make_shared<PendingLogin>();
  pending->callers.push_back(std::move(done));
  engine.instanceStore[kPendingLoginKey] = pending;
  UiEngine* e = &engine;
  UserModel* u = &user;
  OverlayDialogManager* dm = &dialogs;
  auto curOP = std::make_shared<QString>();
  auto controller = std::make_shared<OidcAuthController>(engine, curOP);
  ShowOptions show;
  show.onDone = [e, u, pending, controller](DialogResult r) {
    controller->close();
    e->instanceStore.erase(kPendingLoginKey);
    const bool ok = r && r->toBool();
    if (r) u->updateOtherModels();
    for (auto& c : pending->callers) {
      if (c) c(ok);
    }
  };
  const bool hidePassword =
      engine.core().callSync("main_get_buildin_option", {"hide-account-password-login"}).toString() == "Y";
  (void)dialogs.show(
      [e, u, dm, hidePassword, curOP, controller](Dialog& dialog) -> QWidget* {
        Dialog* d = &dialog;
        auto* content = new QWidget();
        content->setObjectName("accountLogin");
        content->setMinimumWidth(400);
        auto* col = new QVBoxLayout(content);
        QPointer<QWidget> alive = content;
        DialogTextField* name = nullptr;
        PasswordWidget* pass = nullptr;
        auto* progress = new QProgressBar();
        progress->setObjectName("progress");
        progress->setRange(0, 0);
        progress->hide();
        QPushButton* loginButton = nullptr;
        std::function<void()> onLogin;
        if (!hidePassword) {
          name = new DialogTextField(translate(*e, "Username"));
          name->setObjectName("username");
          focusWhenShown(name->edit());
          pass = new PasswordWidget(*e, false);
          pass->setObjectName("password");
          QObject::connect(name->edit(), &QLineEdit::textChanged, name, [name] {
            if (!name->errorText().isEmpty()) name->setErrorText({});
          });
          QObject::connect(pass->edit(), &QLineEdit::textChanged, pass, [pass] {
            if (!pass->errorText().isEmpty()) pass->setErrorText({});
          });
          col->addWidget(name);
          col->addWidget(pass);
          col->addWidget(progress);
          loginButton = dialogButton(*e, "Login", {});
          loginButton->setEnabled(true);
          col->addWidget(loginButton, 0, Qt::AlignHCenter);
          QPointer<QPushButton> pb = loginButton;
          onLogin = [e, u, d, dm, name, pass, progress, alive, curOP, pb] {
            if (!curOP->isEmpty() || progress->isVisible()) return;
            if (name->text().isEmpty()) return name->setErrorText(translate(*e, "Username missed"));
            if (pass->text().isEmpty()) return pass->setErrorText(translate(*e, "Password missed"));
            *curOP = kPasswordLogin;
            for (auto* w : alive->findChildren<OidcSignInWidget*>()) w->refresh();
            progress->show();
            if (pb) pb->setEnabled(false);
            const QString username = name->text(), password = pass->text();
            auto end = [curOP, progress, pb, alive] {
              curOP->clear();
              if (alive)
                for (auto* w : alive->findChildren<OidcSignInWidget*>()) w->refresh();
              progress->hide();
              if (pb) pb->setEnabled(true);
            };
            deviceIds(*e, [e, u, d, dm, pass, alive, end, username, password](QString id, QString uuid) {
              LoginRequest r{.username = username, .password = password, .id = id, .uuid = uuid, .autoLogin = true,
                             .type = "account", .verificationCode = {}, .tfaCode = {}, .secret = {}};
              u->login(r, [e, u, d, dm, pass, alive, end](LoginResult res) {
                if (!alive) return;
                end();
                if (const auto* f = std::get_if<LoginFailure>(&res)) {
                  pass->setErrorText(failureText(*e, *f));
                  return;
                }
                const LoginResponse& a = std::get<LoginResponse>(res);
                if (a.type == QString("access_token")) {
                  if (!a.accessToken) return;
                  const QString userInfo = a.user ? a.user->toJsonText() : QString("{}");
                  e->core().call("main_set_local_option", {"access_token", *a.accessToken},
                                 [e, d, userInfo](const QVariant&) {
                                   e->core().call("main_set_local_option", {"user_info", userInfo},
                                                  [d](const QVariant&) { d->close(QVariant(true)); });
                                 });
                  return;
                }
                if (a.type == QString("email_check")) {
                  const bool email = !a.tfaType || *a.tfaType == "email_check";
                  if (!email && *a.tfaType != "tfa_check") {
                    pass->setErrorText("Failed, bad tfa type from server");
                    return;
                  }
                  // A completed verification completes the login.
                  verificationCodeDialog(*e, *dm, *u, a.user, a.secret, email, [d](bool ok) {
                    if (ok) d->close(QVariant(true));
                  });
                  return;
                }
                pass->setErrorText("Failed, bad response from server");
              });
            });
          };
          QObject::connect(loginButton, &QPushButton::clicked, content, onLogin);
        }
        // The server's sign-in services, as plain texts.
        auto* options = new QWidget();
        options->setObjectName("loginOptions");
        auto* oc = new QVBoxLayout(options);
        col->addWidget(options);
        auto fetch = std::make_shared<std::function<void()>>();
        // A finished sign-in: the login dialog closes, then the answer is handled.
        auto cbLogin = [e, u, d, dm](const QJsonObject& body) {
          auto a = u->getLoginResponseFromAuthBody(body);
          if (!a) qWarning().noquote() << "Failed to parse oidc login body: " + QString::fromStdString(a.error());
          d->close(QVariant(true));
          if (a && a->type == QString("email_check")) {
            const bool email = !a->tfaType || *a->tfaType == "email_check";
            if (email || *a->tfaType == "tfa_check") verificationCodeDialog(*e, *dm, *u, a->user, a->secret, email, {});
          }
        };
        *fetch = [e, u, options, oc, alive, curOP, controller, cbLogin, hidePassword, weak = std::weak_ptr(fetch)] {
          auto self = weak.lock();
          while (QLayoutItem* item = oc->takeAt(0)) {
            delete item->widget();
            delete item;
          }
          auto* loading = new QProgressBar();
          loading->setRange(0, 0);
          loading->setObjectName("optionsLoading");
          oc->addWidget(loading);
          u->queryOidcLoginOptions([e, options, oc, alive, curOP, controller, cbLogin, hidePassword, self](LoginOptionsResult r) {
            if (!alive) return;
            while (QLayoutItem* item = oc->takeAt(0)) {
              delete item->widget();
              delete item;
            }
            if (const auto* f = std::get_if<LoginFailure>(&r)) {
              qWarning().noquote() << "queryOidcLoginOptions failed: " + failureText(*e, *f);
              if (!std::holds_alternative<RequestException>(*f)) oc->addWidget(plain(translate(*e, "network_error_tip")));
              auto* retry = new QPushButton(translate(*e, "Retry"));
              retry->setObjectName("Retry");
              QObject::connect(retry, &QPushButton::clicked, options, [self, options] {
                if (self) QMetaObject::invokeMethod(options, *self, Qt::QueuedConnection);
              });
              oc->addWidget(retry);
              auto* err = plain(std::holds_alternative<RequestException>(*f) ? std::get<RequestException>(*f).text()
                                                                            : std::get<QString>(*f),
                                "optionsError");
              err->setStyleSheet("color:#F44336;font-size:11px;");
              oc->addWidget(err);
              return;
            }
            const auto& list = std::get<QList<LoginOption>>(r);
            if (list.isEmpty()) {
              if (hidePassword) oc->addWidget(plain(translate(*e, "username-login-disabled-oidc-unavailable")));
              return;
            }
            if (!hidePassword) oc->addWidget(plain(translate(*e, "or")));
            for (const auto& o : list) {
              auto* w = new OidcSignInWidget(*e, controller, o.name, cbLogin, o.icon.value_or(QString()));
              oc->addWidget(w);
              // Another sign-in or the password login changes what each button offers.
              QObject::connect(w->button(), &QPushButton::clicked, options, [options] {
                for (auto* other : options->findChildren<OidcSignInWidget*>()) other->refresh();
              });
            }
          });
        };
        // Queued on the list itself: a dialog closed before the call runs drops it.
        QMetaObject::invokeMethod(options, *fetch, Qt::QueuedConnection);
        QObject::connect(content, &QObject::destroyed, [fetch] { *fetch = {}; });
        auto* titleRow = new QWidget();
        auto* th = new QHBoxLayout(titleRow);
        th->setContentsMargins(0, 0, 0, 0);
        th->addWidget(plain(translate(*e, "Login")));
        th->addStretch(1);
        auto* close = new QToolButton();
        close->setObjectName("closeLogin");
        close->setText("\u2715");
        QObject::connect(close, &QToolButton::clicked, close, [d] { d->close(QVariant(false)); });
        th->addWidget(close);
        CustomAlertDialogSpec spec;
        spec.title = titleRow;
        spec.content = content;
        if (onLogin) spec.onSubmit = onLogin;
        spec.onCancel = [d] { d->close(QVariant(false)); };
        return new CustomAlertDialog(std::move(spec));
      },
      show);
}

void logOutConfirmDialog(UiEngine& engine, OverlayDialogManager& dialogs, UserModel& user) {
  UserModel* u = &user;
  commonConfirmDialog(engine, dialogs, translate(engine, "logout_tip"), [u] { u->logOut(); });
}

UserModel& windowUserModel(UiEngine& engine) {
  if (auto* user = findInstance<UserModel>(engine, kUserModelTag)) return *user;
  struct Account {
    explicit Account(UiEngine& e) : http(e, nullptr), user(e, http) {}
    HttpService http;
    UserModel user;
  };
  auto account = std::make_shared<Account>(engine);
  UserModel& user = account->user;
  putInstance(engine, kUserModelTag, std::shared_ptr<UserModel>(account, &account->user));
  return user;
}

}  // namespace veltrano::ui
