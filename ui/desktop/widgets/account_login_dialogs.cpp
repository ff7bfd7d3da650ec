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
#include "ui/models/sign_in_store.hpp"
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

QProgressBar* busyBar(const char* name) {
  auto* progress = new QProgressBar();
  progress->setObjectName(name);
  progress->setRange(0, 0);
  return progress;
}

void clearLayout(QLayout* l) {
  while (QLayoutItem* item = l->takeAt(0)) {
    delete item->widget();
    delete item;
  }
}

// What the verification step's callbacks share.
struct CodeStep {
  UiEngine* e;
  UserModel* u;
  Dialog* d;
  std::optional<UserPayload> who;
  std::optional<QString> secret;
  bool isEmailCheck;
  std::shared_ptr<QPointer<DialogTextField>> field;
  QProgressBar* progress;
  QPointer<QWidget> alive;  // the dialog's content
};

void onCodeAnswer(const CodeStep& c, const LoginResult& res) {
  if (!c.alive) return;
  c.progress->hide();
  auto setError = [field = c.field](const QString& t) {
    if (*field) (*field)->setErrorText(t);
  };
  if (const auto* ok = std::get_if<LoginResponse>(&res)) {
    if (ok->type == QString("access_token") && ok->accessToken) {
      SignInStore(*c.e).storeToken(*ok->accessToken, [d = c.d] { d->close(QVariant(true)); });
      return;
    }
    setError("Failed, bad response from server");
    return;
  }
  setError(failureText(*c.e, std::get<LoginFailure>(res)));
}

void sendCode(const CodeStep& c, const QString& code) {
  c.progress->show();
  SignInStore(*c.e).deviceIds([c, code](QString id, QString uuid) {
    LoginRequest r{.username = c.who ? std::optional(c.who->name) : std::nullopt,
                   .password = std::nullopt,
                   .id = id,
                   .uuid = uuid,
                   .autoLogin = true,
                   .type = "email_code",
                   .verificationCode = code,
                   .tfaCode = c.isEmailCheck ? std::nullopt : std::optional(code),
                   .secret = c.secret};
    c.u->login(r, [c](LoginResult res) { onCodeAnswer(c, res); });
  });
}

QWidget* verificationContent(CodeStep c) {
  auto* content = new QWidget();
  content->setObjectName("verificationCode");
  content->setMaximumWidth(300);
  auto* col = new QVBoxLayout(content);
  if (c.isEmailCheck && c.who && !c.who->email.isEmpty()) {
    auto* email = new DialogTextField("Email");
    email->setObjectName("email");
    email->edit()->setText(c.who->email);
    email->edit()->setReadOnly(true);
    col->addWidget(email);
    col->addSpacing(8);
  }
  c.progress = busyBar("progress");
  c.progress->hide();
  c.alive = content;
  c.field = std::make_shared<QPointer<DialogTextField>>();
  auto verifyButton = std::make_shared<QPointer<QPushButton>>();
  auto ready = [field = c.field, isEmailCheck = c.isEmailCheck] {
    if (!*field) return false;
    const QString code = (*field)->text();
    return isEmailCheck ? code.size() == 6 : TwoFaCodeRule::isReady(code);
  };
  auto verify = [c, ready] {
    // One request per code: the sixth character and Verify never both send.
    if (!ready() || c.progress->isVisible()) return;
    sendCode(c, (*c.field)->text());
  };
  auto changed = [field = c.field, verifyButton, ready] {
    if (*field) (*field)->setErrorText({});
    if (*verifyButton) (*verifyButton)->setEnabled(ready());
  };
  DialogTextField* f = nullptr;
  if (c.isEmailCheck) {
    f = new DialogEmailCodeField(*c.e, changed, verify);
  } else {
    f = new Dialog2FaField(*c.e, translate(*c.e, "Verification code"), changed, verify);
  }
  f->setObjectName("codeField");
  *c.field = f;
  col->addWidget(f);
  col->addWidget(c.progress);
  auto* verifyB = dialogButton(*c.e, "Verify", verify);
  verifyB->setEnabled(false);
  *verifyButton = verifyB;
  CustomAlertDialogSpec spec;
  spec.title = plain(translate(*c.e, "Verification code"));
  spec.content = content;
  Dialog* d = c.d;
  spec.actions = {dialogButton(*c.e, "Cancel", [d] { d->close(); }, {.icon = {}, .isOutline = true}), verifyB};
  spec.onSubmit = verify;
  spec.onCancel = [d] { d->close(); };
  return new CustomAlertDialog(std::move(spec));
}

// What the login dialog's parts share; copied into their callbacks.
struct LoginScope {
  UiEngine* e;
  UserModel* u;
  Dialog* d;
  OverlayDialogManager* dm;
  QPointer<QWidget> alive;  // the dialog's content
  std::shared_ptr<QString> curOP;
  std::shared_ptr<OidcAuthController> controller;
  bool hidePassword;
};

void refreshSignIns(QWidget* w) {
  for (auto* s : w->findChildren<OidcSignInWidget*>()) s->refresh();
}

// The account server's answer to a user name and password.
void onPasswordAnswer(const LoginScope& s, PasswordWidget* pass, const LoginResult& res) {
  if (const auto* f = std::get_if<LoginFailure>(&res)) {
    pass->setErrorText(failureText(*s.e, *f));
    return;
  }
  const LoginResponse& a = std::get<LoginResponse>(res);
  if (a.type == QString("access_token")) {
    if (!a.accessToken) return;
    const QString userInfo = a.user ? a.user->toJsonText() : QString("{}");
    SignInStore(*s.e).storeSignIn(*a.accessToken, userInfo, [d = s.d] { d->close(QVariant(true)); });
    return;
  }
  if (a.type == QString("email_check")) {
    const bool email = !a.tfaType || *a.tfaType == "email_check";
    if (!email && *a.tfaType != "tfa_check") {
      pass->setErrorText("Failed, bad tfa type from server");
      return;
    }
    // A completed verification completes the login.
    verificationCodeDialog(*s.e, *s.dm, *s.u, a.user, a.secret, email, [d = s.d](bool ok) {
      if (ok) d->close(QVariant(true));
    });
    return;
  }
  pass->setErrorText("Failed, bad response from server");
}

std::function<void()> passwordLogin(const LoginScope& s, DialogTextField* name, PasswordWidget* pass,
                                    QProgressBar* progress, QPointer<QPushButton> pb) {
  return [s, name, pass, progress, pb] {
    if (!s.curOP->isEmpty() || progress->isVisible()) return;
    if (name->text().isEmpty()) return name->setErrorText(translate(*s.e, "Username missed"));
    if (pass->text().isEmpty()) return pass->setErrorText(translate(*s.e, "Password missed"));
    *s.curOP = kPasswordLogin;
    refreshSignIns(s.alive);
    progress->show();
    if (pb) pb->setEnabled(false);
    const QString username = name->text(), password = pass->text();
    auto end = [curOP = s.curOP, progress, pb, alive = s.alive] {
      curOP->clear();
      if (alive) refreshSignIns(alive);
      progress->hide();
      if (pb) pb->setEnabled(true);
    };
    SignInStore(*s.e).deviceIds([s, pass, end, username, password](QString id, QString uuid) {
      LoginRequest r{.username = username, .password = password, .id = id, .uuid = uuid, .autoLogin = true,
                     .type = "account", .verificationCode = {}, .tfaCode = {}, .secret = {}};
      s.u->login(r, [s, pass, end](LoginResult res) {
        if (!s.alive) return;
        end();
        onPasswordAnswer(s, pass, res);
      });
    });
  };
}

// The user name and password fields with their button; the login action.
std::function<void()> addPasswordFields(const LoginScope& s, QVBoxLayout* col) {
  auto* name = new DialogTextField(translate(*s.e, "Username"));
  name->setObjectName("username");
  focusWhenShown(name->edit());
  auto* pass = new PasswordWidget(*s.e, false);
  pass->setObjectName("password");
  QObject::connect(name->edit(), &QLineEdit::textChanged, name, [name] {
    if (!name->errorText().isEmpty()) name->setErrorText({});
  });
  QObject::connect(pass->edit(), &QLineEdit::textChanged, pass, [pass] {
    if (!pass->errorText().isEmpty()) pass->setErrorText({});
  });
  auto* progress = busyBar("progress");
  progress->hide();
  col->addWidget(name);
  col->addWidget(pass);
  col->addWidget(progress);
  auto* loginButton = dialogButton(*s.e, "Login", {});
  loginButton->setEnabled(true);
  col->addWidget(loginButton, 0, Qt::AlignHCenter);
  std::function<void()> onLogin = passwordLogin(s, name, pass, progress, loginButton);
  QObject::connect(loginButton, &QPushButton::clicked, s.alive.data(), onLogin);
  return onLogin;
}

// A finished sign-in: the login dialog closes, then the answer is handled.
std::function<void(const QJsonObject&)> signInDone(const LoginScope& s) {
  return [e = s.e, u = s.u, d = s.d, dm = s.dm](const QJsonObject& body) {
    auto a = u->getLoginResponseFromAuthBody(body);
    if (!a) qWarning().noquote() << "Failed to parse oidc login body: " + QString::fromStdString(a.error());
    d->close(QVariant(true));
    if (a && a->type == QString("email_check")) {
      const bool email = !a->tfaType || *a->tfaType == "email_check";
      if (email || *a->tfaType == "tfa_check") verificationCodeDialog(*e, *dm, *u, a->user, a->secret, email, {});
    }
  };
}

void showOptionsFailure(UiEngine& e, QWidget* options, QVBoxLayout* oc, std::shared_ptr<std::function<void()>> fetch,
                        const LoginFailure& f) {
  qWarning().noquote() << "queryOidcLoginOptions failed: " + failureText(e, f);
  if (!std::holds_alternative<RequestException>(f)) oc->addWidget(plain(translate(e, "network_error_tip")));
  auto* retry = new QPushButton(translate(e, "Retry"));
  retry->setObjectName("Retry");
  QObject::connect(retry, &QPushButton::clicked, options, [fetch, options] {
    if (fetch) QMetaObject::invokeMethod(options, *fetch, Qt::QueuedConnection);
  });
  oc->addWidget(retry);
  auto* err = plain(std::holds_alternative<RequestException>(f) ? std::get<RequestException>(f).text()
                                                               : std::get<QString>(f),
                    "optionsError");
  err->setStyleSheet("color:#F44336;font-size:11px;");
  oc->addWidget(err);
}

void showOptionsList(const LoginScope& s, QWidget* options, QVBoxLayout* oc, const QList<LoginOption>& list) {
  if (list.isEmpty()) {
    if (s.hidePassword) oc->addWidget(plain(translate(*s.e, "username-login-disabled-oidc-unavailable")));
    return;
  }
  if (!s.hidePassword) oc->addWidget(plain(translate(*s.e, "or")));
  for (const auto& o : list) {
    auto* w = new OidcSignInWidget(*s.e, s.controller, o.name, signInDone(s), o.icon.value_or(QString()));
    oc->addWidget(w);
    // Another sign-in or the password login changes what each button offers.
    QObject::connect(w->button(), &QPushButton::clicked, options, [options] { refreshSignIns(options); });
  }
}

// The server's sign-in services, as plain texts, asked for once shown and
// again on Retry.
void addSignInOptions(const LoginScope& s, QWidget* content, QVBoxLayout* col) {
  auto* options = new QWidget();
  options->setObjectName("loginOptions");
  auto* oc = new QVBoxLayout(options);
  col->addWidget(options);
  auto fetch = std::make_shared<std::function<void()>>();
  *fetch = [s, options, oc, weak = std::weak_ptr(fetch)] {
    auto self = weak.lock();
    clearLayout(oc);
    oc->addWidget(busyBar("optionsLoading"));
    s.u->queryOidcLoginOptions([s, options, oc, self](LoginOptionsResult r) {
      if (!s.alive) return;
      clearLayout(oc);
      if (const auto* f = std::get_if<LoginFailure>(&r)) return showOptionsFailure(*s.e, options, oc, self, *f);
      showOptionsList(s, options, oc, std::get<QList<LoginOption>>(r));
    });
  };
  // Queued on the list itself: a dialog closed before the call runs drops it.
  QMetaObject::invokeMethod(options, *fetch, Qt::QueuedConnection);
  QObject::connect(content, &QObject::destroyed, [fetch] { *fetch = {}; });
}

QWidget* loginTitleRow(UiEngine& e, Dialog* d) {
  auto* titleRow = new QWidget();
  auto* th = new QHBoxLayout(titleRow);
  th->setContentsMargins(0, 0, 0, 0);
  th->addWidget(plain(translate(e, "Login")));
  th->addStretch(1);
  auto* close = new QToolButton();
  close->setObjectName("closeLogin");
  close->setText("\u2715");
  QObject::connect(close, &QToolButton::clicked, close, [d] { d->close(QVariant(false)); });
  th->addWidget(close);
  return titleRow;
}

QWidget* loginContent(LoginScope s) {
  auto* content = new QWidget();
  content->setObjectName("accountLogin");
  content->setMinimumWidth(400);
  auto* col = new QVBoxLayout(content);
  s.alive = content;
  std::function<void()> onLogin;
  if (!s.hidePassword) onLogin = addPasswordFields(s, col);
  addSignInOptions(s, content, col);
  CustomAlertDialogSpec spec;
  spec.title = loginTitleRow(*s.e, s.d);
  spec.content = content;
  if (onLogin) spec.onSubmit = onLogin;
  spec.onCancel = [d = s.d] { d->close(QVariant(false)); };
  return new CustomAlertDialog(std::move(spec));
}

}  // namespace

void verificationCodeDialog(UiEngine& engine, OverlayDialogManager& dialogs, UserModel& user,
                            const std::optional<UserPayload>& who, const std::optional<QString>& secret,
                            bool isEmailCheck, std::function<void(bool)> done) {
  ShowOptions options;
  options.onDone = [done](DialogResult r) {
    if (done) done(r && r->toBool());
  };
  (void)dialogs.show(
      [e = &engine, u = &user, who, secret, isEmailCheck](Dialog& dialog) -> QWidget* {
        return verificationContent(CodeStep{e, u, &dialog, who, secret, isEmailCheck, nullptr, nullptr, nullptr});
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
  const bool hidePassword = SignInStore(engine).passwordLoginHidden();
  (void)dialogs.show(
      [e, u, dm, hidePassword, curOP, controller](Dialog& dialog) -> QWidget* {
        return loginContent(LoginScope{e, u, &dialog, dm, nullptr, curOP, controller, hidePassword});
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
