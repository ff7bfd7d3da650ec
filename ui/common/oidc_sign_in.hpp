// The login dialog's OpenID Connect sign-in: the controller that serialises
// the core's login calls (start, cancel) and tells stale completions apart
// by an attempt counter, and one sign-in button's state, which polls the
// core's login state every second, opens the sign-in address once, shows
// the state and hands a finished login's body on.
// Threading: GUI thread only; core answers arrive queued there.
#pragma once

#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <deque>
#include <functional>
#include <memory>

#include "ui/common/ui_clock.hpp"

namespace veltrano::ui {

class UiEngine;

inline constexpr int kOidcPollMs = 1000;
// "curOP" of the user-name and password login.
inline constexpr const char* kPasswordLoginOp = "veltrano";

// A server's login-option icon is drawn only when it is small SVG text
// without embedded images (which could fetch or hide content).
inline constexpr qsizetype kMaxOidcIconBytes = 64 * 1024;
// Longest service name a sign-in button shows.
inline constexpr qsizetype kMaxOidcNameChars = 64;
bool oidcIconDrawable(const QString& svg);
// The built-in icon of an identity service by its name ("default" for one
// without its own).
QString oidcIconAsset(const QString& name);

class OidcAuthController {
 public:
  using Answer = std::function<void(bool current)>;
  // A failed core call reaches `failed` with the core's text (`done` does not run).
  using Failed = std::function<void(const QString& error)>;
  OidcAuthController(UiEngine& engine, std::shared_ptr<QString> curOP);
  bool canStart() const { return !closed_ && !cancelling_; }
  bool isCurrent(quint64 attempt, const QString& op) const {
    return !closed_ && attempt == attempt_ && *curOP_ == op;
  }
  void start(const QString& op, Answer done, Failed failed = {});
  void cancelCurrent(const QString& op, Answer done, Failed failed = {});
  // Once: cancels a login that may run, before and after the queue drains.
  void close();
  std::shared_ptr<QString> curOP() const { return curOP_; }

 private:
  using Task = std::function<void(std::function<void()> next)>;
  void enqueue(Task t);
  void runNext();
  void cancelCore(std::function<void(const QString& error)> then);
  UiEngine& engine_;
  std::shared_ptr<QString> curOP_;
  quint64 attempt_ = 0;
  bool closed_ = false, cancelling_ = false, running_ = false;
  std::deque<Task> chain_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

 public:
  ~OidcAuthController() { *alive_ = false; }
};

// One identity service's button and the status under it.
class OidcSignInWidget : public QWidget {
  Q_OBJECT
 public:
  OidcSignInWidget(UiEngine& engine, std::shared_ptr<OidcAuthController> controller, const QString& name,
                   std::function<void(const QJsonObject& authBody)> cbLogin, const QString& icon = {},
                   QWidget* parent = nullptr);
  QPushButton* button() const { return button_; }
  // Called when the shared curOP changed.
  void refresh();
  const QString& authUrl() const { return authUrl_; }

 private:
  void startSignIn();
  void beginQuery(quint64 n);
  void query(quint64 n);
  void handle(quint64 n, const QString& text);
  void handleAuthFailure(quint64 n, const QString& error, const QString& action);
  void invalidate();
  bool current(quint64 n) const { return n == attempt_ && controller_->canStart() && *controller_->curOP() == name_; }
  void show();

  UiEngine& engine_;
  std::shared_ptr<OidcAuthController> controller_;
  QString name_;
  std::function<void(const QJsonObject&)> cbLogin_;
  QPushButton* button_;
  QLabel* status_;
  QLabel* url_;
  QPushButton* copy_;
  PeriodicTimer poll_;
  quint64 attempt_ = 0;
  bool queryInFlight_ = false;
  QString stateMsg_, failedMsg_, authUrl_;
};

}  // namespace veltrano::ui
