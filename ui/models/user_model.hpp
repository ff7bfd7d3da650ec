// The account the main window is logged in to on the web API server: its
// name, display name, avatar and admin flag, the last refresh's error; the
// login request, the refresh of the current user, the logout (2 s at most)
// and the reset that the logout and a refused token end in. The token and
// the user survive restarts in the local options "access_token" and
// "user_info". The address-book and device-group models are reset and
// pulled through the hooks below.
//
// Lifecycle: one per main window, owned by its global FFI. Threading: GUI
// thread only; answers arrive queued there.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "ui/models/kmrs.hpp"
#include "ui/common/widgets/server_settings.hpp"
#include "ui/common/http_service.hpp"

namespace veltrano::ui {

class UiEngine;
class AbModel;
class GroupModel;

inline constexpr int kLogoutTimeoutMs = 2000;
// The most login options shown; a server that lists more is cut.
inline constexpr int kMaxLoginOptions = 16;

// A login failure: the server's refusal, or another error's text.
using LoginFailure = std::variant<RequestException, QString>;
using LoginResult = std::variant<LoginResponse, LoginFailure>;

struct LoginOption {
  QString name;
  std::optional<QString> icon;
};
using LoginOptionsResult = std::variant<QList<LoginOption>, LoginFailure>;

class UserModel final : public QObject {
  Q_OBJECT
 public:
  UserModel(UiEngine& engine, HttpService& http);

  QString userName() const { return userName_; }
  QString displayName() const { return displayName_; }
  QString avatar() const { return avatar_; }
  bool isAdmin() const { return isAdmin_; }
  QString networkError() const { return networkError_; }
  bool serverReportedError() const { return serverReportedError_; }
  bool isLogin() const { return !userName_.isEmpty(); }
  QString displayNameOrUserName() const;
  QString accountLabelWithHandle() const;

  // The dependent models; unset, their part is skipped.
  AbModel* ab = nullptr;
  GroupModel* group = nullptr;
  std::function<void(std::function<void()> done)> resetAb, resetGroup;

  void login(const LoginRequest& request, std::function<void(LoginResult)> done);
  // Applies the user of a token answer.
  Result<LoginResponse> getLoginResponseFromAuthBody(const QJsonObject& body);
  void reset(bool resetOther, std::function<void()> done = {});
  void refreshCurrentUser();
  // Shows "Waiting" until the server answered or 2 s passed, then resets.
  void logOut(std::optional<QString> apiServer = std::nullopt, std::function<void()> done = {});
  void updateOtherModels();
  std::optional<QJsonObject> getLocalUserInfo();
  void queryOidcLoginOptions(std::function<void(LoginOptionsResult)> done);
  // The login options listed by "/api/login-options"' answer.
  static Result<QList<LoginOption>> parseLoginOptions(const QByteArray& body);

 signals:
  void changed();

 private:
  void setUserName(const QString& name);
  void applyUser(const UserPayload& u);
  void withApiServer(std::function<void(QString)> next);
  UiEngine& engine_;
  HttpService& http_;
  QString userName_, displayName_, avatar_, networkError_;
  bool isAdmin_ = false, serverReportedError_ = false;
  bool refreshing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// What the server settings' store asks of the account; an account gone (or
// none) is not logged in and has nothing to log out.
inline ServerSettingsAccount serverSettingsAccount(UserModel* account) {
  QPointer<UserModel> user(account);
  return {.isLoggedIn = [user] { return user && user->isLogin(); },
          .logOut =
              [user](const QString& api) {
                if (user) user->logOut(api);
              }};
}

}  // namespace veltrano::ui
