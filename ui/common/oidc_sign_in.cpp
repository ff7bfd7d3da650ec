#include "ui/common/oidc_sign_in.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <QJsonDocument>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/common/foreign_text.hpp"
#include "ui/common/options.hpp"
#include "ui/common/toast.hpp"

namespace veltrano::ui {

bool oidcIconDrawable(const QString& svg) {
  const QByteArray bytes = svg.toUtf8();
  return !bytes.isEmpty() && bytes.size() <= kMaxOidcIconBytes && !svg.contains("<image", Qt::CaseInsensitive);
}

QString oidcIconAsset(const QString& name) {
  static const QStringList kKnown = {"github", "gitlab", "google",   "apple",    "okta",
                                     "facebook", "azure", "auth0", "microsoft"};
  // Azure signs in as Microsoft.
  const QString lower = name.toLower() == "azure" ? QString("microsoft") : name.toLower();
  return ":/assets/auth-" + (kKnown.contains(lower) ? lower : QString("default")) + ".svg";
}

namespace {
QIcon svgIcon(const QByteArray& svg) {
  QSvgRenderer r(svg);
  if (!r.isValid()) return {};
  QPixmap pm(20, 20);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  r.render(&p);
  p.end();
  return QIcon(pm);
}
}  // namespace

OidcAuthController::OidcAuthController(UiEngine& engine, std::shared_ptr<QString> curOP)
    : engine_(engine), curOP_(std::move(curOP)) {}

void OidcAuthController::enqueue(Task t) {
  chain_.push_back(std::move(t));
  if (!running_) runNext();
}

void OidcAuthController::runNext() {
  if (chain_.empty()) {
    running_ = false;
    return;
  }
  running_ = true;
  Task t = std::move(chain_.front());
  chain_.pop_front();
  t([this, alive = alive_] {
    if (*alive) runNext();
  });
}

namespace {
void logCancelFailure(const QString& error) {
  if (!error.isEmpty()) qWarning().noquote() << "Failed to cancel account authentication " + error;
}
}  // namespace

void OidcAuthController::cancelCore(std::function<void(const QString&)> then) {
  engine_.core().main_account_auth_cancel_checked([then](const Checked<void>& r) {
    if (then) then(r.error);
  });
}

void OidcAuthController::start(const QString& op, Answer done, Failed failed) {
  if (!canStart()) return done(false);
  const quint64 mine = ++attempt_;
  *curOP_ = op;
  // A failed step ends this start; the queue goes on.
  auto fail = [done, failed](const QString& error) {
    if (failed) failed(error);
    else done(false);
  };
  enqueue([this, mine, op, done, fail](std::function<void()> next) {
    if (!isCurrent(mine, op)) {
      done(false);
      return next();
    }
    cancelCore([this, mine, op, done, fail, next](const QString& cancelError) {
      if (!cancelError.isEmpty()) {
        fail(cancelError);
        return next();
      }
      if (!isCurrent(mine, op)) {
        done(false);
        return next();
      }
      engine_.core().main_account_auth_checked(op, true, [this, mine, op, done, fail, next](const Checked<void>& r) {
        if (r.ok()) done(isCurrent(mine, op));
        else fail(r.error);
        next();
      });
    });
  });
}

void OidcAuthController::cancelCurrent(const QString& op, Answer done, Failed failed) {
  if (!canStart() || *curOP_ != op) return done(false);
  const quint64 mine = ++attempt_;
  cancelling_ = true;
  enqueue([this, mine, done, failed](std::function<void()> next) {
    cancelCore([this, mine, done, failed, next](const QString& error) {
      cancelling_ = false;
      if (!error.isEmpty() && failed) failed(error);
      else if (!error.isEmpty()) done(false);
      else done(!closed_ && mine == attempt_);
      next();
    });
  });
}

void OidcAuthController::close() {
  if (closed_) return;
  const bool mayRun = !curOP_->isEmpty() && *curOP_ != kPasswordLoginOp;
  closed_ = true;
  ++attempt_;
  curOP_->clear();
  if (!mayRun) return;
  cancelCore(logCancelFailure);
  // After the queue drains, once more: a start still queued may have begun one.
  enqueue([this](std::function<void()> next) {
    cancelCore([next](const QString& error) {
      logCancelFailure(error);
      next();
    });
  });
}

OidcSignInWidget::OidcSignInWidget(UiEngine& engine, std::shared_ptr<OidcAuthController> controller,
                                   const QString& name, std::function<void(const QJsonObject&)> cbLogin,
                                   const QString& icon, QWidget* parent)
    : QWidget(parent),
      engine_(engine),
      controller_(std::move(controller)),
      name_(name),
      cbLogin_(std::move(cbLogin)),
      poll_(*engine.clock) {
  setObjectName("oidc:" + name);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 0, 0, 0);
  const QString lower = name.toLower();
  // The server names the service: one short line, no mnemonic.
  const QString shown = foreignText(name, kMaxOidcNameChars, Breaks::spaces, true);
  const QString label = lower == "azure"    ? QString("Microsoft")
                        : lower == "github" ? QString("GitHub")
                        : lower == "gitlab" ? QString("GitLab")
                                            : (shown.left(1).toUpper() + shown.mid(1));
  button_ = new QPushButton(translate(engine, "Continue with {" + label + "}").replace("&", "&&"));
  button_->setObjectName("signIn");
  button_->setFixedSize(200, 36);
  // The server's own icon when it sent one, else the built-in one of the service.
  if (icon.isEmpty()) {
    QFile asset(oidcIconAsset(name));
    if (asset.open(QIODevice::ReadOnly)) button_->setIcon(svgIcon(asset.readAll()));
  } else if (oidcIconDrawable(icon)) {
    button_->setIcon(svgIcon(icon.toUtf8()));
  }
  col->addWidget(button_);
  status_ = new QLabel();
  status_->setObjectName("status");
  status_->setTextFormat(Qt::PlainText);
  status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  status_->setWordWrap(true);
  col->addWidget(status_);
  url_ = new QLabel();
  url_->setObjectName("url");
  url_->setTextFormat(Qt::PlainText);
  url_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  url_->setWordWrap(true);
  col->addWidget(url_);
  copy_ = new QPushButton(translate(engine, "Copy to clipboard"));
  copy_->setObjectName("copyUrl");
  col->addWidget(copy_);
  connect(copy_, &QPushButton::clicked, this, [this] {
    if (authUrl_.isEmpty()) return;  // only the current attempt's address
    QApplication::clipboard()->setText(authUrl_);
    showToast(engine_, engine_.window(), translate(engine_, "Copied"));
  });
  connect(button_, &QPushButton::clicked, this, [this] { startSignIn(); });
  refresh();
}

void OidcSignInWidget::invalidate() {
  ++attempt_;
  authUrl_.clear();
}

void OidcSignInWidget::refresh() {
  const QString op = *controller_->curOP();
  if (!op.isEmpty() && op != name_) failedMsg_.clear();
  button_->setEnabled(op != kPasswordLoginOp && controller_->canStart());
  show();
}

void OidcSignInWidget::show() {
  const bool mine = *controller_->curOP() == name_;
  const bool visible = !failedMsg_.isEmpty() || mine;
  QString text;
  if (!failedMsg_.isEmpty()) text = translate(engine_, failedMsg_);
  else if (!stateMsg_.isEmpty()) text = translate(engine_, stateMsg_);
  status_->setText(text);
  status_->setVisible(visible && !text.isEmpty());
  status_->setProperty("failed", !failedMsg_.isEmpty());
  url_->setText(authUrl_.isEmpty() || !failedMsg_.isEmpty()
                    ? QString()
                    : translate(engine_, "Browser didn't open? Use the url below to sign in.") + "\n" + authUrl_);
  url_->setVisible(visible && !url_->text().isEmpty());
  copy_->setVisible(url_->isVisibleTo(this));
}

void OidcSignInWidget::startSignIn() {
  if (!controller_->canStart()) return;
  poll_.stop();
  invalidate();
  const quint64 n = attempt_;
  stateMsg_ = "Waiting account auth";
  failedMsg_.clear();
  QPointer<OidcSignInWidget> self = this;
  controller_->start(
      name_,
      [self, n](bool started) {
        if (!self || !started) return;
        if (self->current(n)) self->beginQuery(n);
      },
      [self, n](const QString& error) {
        if (self) self->handleAuthFailure(n, error, "start account authentication");
      });
  show();
}

void OidcSignInWidget::beginQuery(quint64 n) {
  poll_.stop();
  query(n);
  poll_.start(kOidcPollMs, [this, n] { query(n); });
}

void OidcSignInWidget::query(quint64 n) {
  if (!current(n)) {
    poll_.stop();
    return;
  }
  if (queryInFlight_) return;
  queryInFlight_ = true;
  QPointer<OidcSignInWidget> self = this;
  engine_.core().main_account_auth_result_checked([self, n](const Checked<QString>& r) {
    if (!self) return;
    self->queryInFlight_ = false;
    if (!r.ok()) return self->handleAuthFailure(n, r.error, "query account authentication");
    self->handle(n, r.value);
  });
}

void OidcSignInWidget::handleAuthFailure(quint64 n, const QString& error, const QString& action) {
  qWarning().noquote() << "Failed to " + action + " " + error;
  if (!current(n)) return;
  poll_.stop();
  failedMsg_ = "Failed";
  show();
  QPointer<OidcSignInWidget> self = this;
  controller_->cancelCurrent(
      name_,
      [self, n](bool cancelled) {
        if (!self || !cancelled || !self->current(n)) return;
        self->invalidate();
        self->controller_->curOP()->clear();
        self->refresh();
      },
      logCancelFailure);
}

void OidcSignInWidget::handle(quint64 n, const QString& text) {
  if (!current(n) || text.isEmpty()) return;
  const auto doc = QJsonDocument::fromJson(text.toUtf8());
  if (!doc.isObject()) return;
  const QJsonObject o = doc.object();
  QString state = o.value("state_msg").toString();
  const QString failed = o.value("failed_msg").toString();
  const QString url = o.value("url").toString();
  if (state == "Requesting account auth" && url.isEmpty()) state = "Waiting account auth";
  if (o.value("auth_body").isObject()) {
    poll_.stop();
    invalidate();
    controller_->curOP()->clear();
    if (cbLogin_) cbLogin_(o.value("auth_body").toObject());
    return;
  }
  const bool newUrl = authUrl_.isEmpty() && !url.isEmpty();
  if (state != stateMsg_ || failed != failedMsg_ || newUrl) {
    stateMsg_ = state;
    failedMsg_ = failed;
    if (newUrl) authUrl_ = url;
    if (!failedMsg_.isEmpty()) {
      invalidate();
      controller_->curOP()->clear();
      poll_.stop();
    }
    show();
  }
  if (newUrl && failedMsg_.isEmpty()) {
    // Only web addresses leave for the browser; the server names this one.
    const QUrl u(url);
    if (u.isValid() && (u.scheme() == "http" || u.scheme() == "https")) {
      launchUrl(engine_, url);
    } else {
      qWarning() << "Failed to open OIDC authentication URL";
    }
  }
}

}  // namespace veltrano::ui
