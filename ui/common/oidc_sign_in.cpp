#include "ui/common/oidc_sign_in.hpp"

#include <QApplication>
#include <QClipboard>
#include <QDebug>
#include <QPainter>
#include <QSvgRenderer>
#include <QJsonDocument>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>

#include "ui/common/options.hpp"
#include "ui/common/toast.hpp"

namespace veltrano::ui {

bool oidcIconDrawable(const QString& svg) {
  const QByteArray bytes = svg.toUtf8();
  return !bytes.isEmpty() && bytes.size() <= kMaxOidcIconBytes && !svg.contains("<image", Qt::CaseInsensitive);
}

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

void OidcAuthController::cancelCore(std::function<void()> then) {
  engine_.core().call("main_account_auth_cancel", {}, [then](const QVariant&) {
    if (then) then();
  });
}

void OidcAuthController::start(const QString& op, Answer done) {
  if (!canStart()) return done(false);
  const quint64 mine = ++attempt_;
  *curOP_ = op;
  enqueue([this, mine, op, done](std::function<void()> next) {
    if (!isCurrent(mine, op)) {
      done(false);
      return next();
    }
    cancelCore([this, mine, op, done, next] {
      if (!isCurrent(mine, op)) {
        done(false);
        return next();
      }
      engine_.core().call("main_account_auth", {op, true}, [this, mine, op, done, next](const QVariant&) {
        done(isCurrent(mine, op));
        next();
      });
    });
  });
}

void OidcAuthController::cancelCurrent(const QString& op, Answer done) {
  if (!canStart() || *curOP_ != op) return done(false);
  const quint64 mine = ++attempt_;
  cancelling_ = true;
  enqueue([this, mine, done](std::function<void()> next) {
    cancelCore([this, mine, done, next] {
      cancelling_ = false;
      done(!closed_ && mine == attempt_);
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
  cancelCore();
  // After the queue drains, once more: a start still queued may have begun one.
  enqueue([this](std::function<void()> next) { cancelCore(next); });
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
  const QString label = lower == "azure"    ? QString("Microsoft")
                        : lower == "github" ? QString("GitHub")
                        : lower == "gitlab" ? QString("GitLab")
                                            : (name.left(1).toUpper() + name.mid(1));
  button_ = new QPushButton(translate(engine, "Continue with {" + label + "}"));
  button_->setObjectName("signIn");
  button_->setFixedSize(200, 36);
  if (oidcIconDrawable(icon)) {
    QSvgRenderer svg(icon.toUtf8());
    if (svg.isValid()) {
      QPixmap pm(20, 20);
      pm.fill(Qt::transparent);
      QPainter p(&pm);
      svg.render(&p);
      p.end();
      button_->setIcon(QIcon(pm));
    }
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
  controller_->start(name_, [self, n](bool started) {
    if (!self || !started) return;
    if (self->current(n)) self->beginQuery(n);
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
  engine_.core().call("main_account_auth_result", {}, [self, n](const QVariant& v) {
    if (!self) return;
    self->queryInFlight_ = false;
    self->handle(n, v.toString());
  });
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
