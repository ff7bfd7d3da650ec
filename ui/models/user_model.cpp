#include "ui/models/user_model.hpp"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/options.hpp"
#include "ui/common/toast.hpp"
#include "ui/models/ab_model.hpp"
#include "ui/models/group_model.hpp"

namespace veltrano::ui {
namespace {

QString compact(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }

QString text(const QVariant& v) { return v.toString(); }

}  // namespace

UserModel::UserModel(UiEngine& engine, HttpService& http) : engine_(engine), http_(http) {}

QString UserModel::displayNameOrUserName() const {
  return displayName_.trimmed().isEmpty() ? userName_ : displayName_;
}

QString UserModel::accountLabelWithHandle() const {
  const QString user = userName_.trimmed();
  if (user.isEmpty()) return {};
  const QString display = displayName_.trimmed();
  if (!display.isEmpty() && display != user) return display + " (@" + user + ")";
  return user;
}

void UserModel::setUserName(const QString& name) {
  if (name != userName_) networkError_.clear();  // a new account starts without the old error
  userName_ = name;
}

void UserModel::applyUser(const UserPayload& u) {
  setUserName(u.name);
  displayName_ = u.displayName;
  avatar_ = u.avatar;
  isAdmin_ = u.isAdmin;
  engine_.core().main_set_local_option("user_info", u.toJsonText());
  emit changed();
}

void UserModel::withApiServer(std::function<void(QString)> next) {
  engine_.core().main_get_api_server([alive = alive_, next](const QString& v) {
    if (*alive) next(text(v));
  });
}

Result<LoginResponse> UserModel::getLoginResponseFromAuthBody(const QJsonObject& body) {
  auto r = LoginResponse::fromJson(body);
  if (!r) {
    qWarning().noquote() << "login: jsonDecode LoginResponse failed: " + QString::fromStdString(r.error());
    return r;
  }
  if (r->type == QString("access_token") && r->accessToken && r->user) applyUser(*r->user);
  return r;
}

void UserModel::login(const LoginRequest& request, std::function<void(LoginResult)> done) {
  const QString device = engine_.core().main_get_login_device_info();
  const QString body = request.toJsonText(device);
  withApiServer([this, body, done](const QString& api) {
    http_.sendRequest({.url = api + "/api/login", .method = HttpMethod::post, .headers = std::nullopt, .body = body},
                      [this, alive = alive_, done](HttpResult r) {
                        if (!*alive) return;
                        if (!r) {
                          done(LoginFailure(QString::fromStdString(r.error())));
                          return;
                        }
                        QJsonParseError err;
                        const auto doc = QJsonDocument::fromJson(r->body, &err);
                        if (!doc.isObject()) {
                          const QString why = doc.isNull() ? err.errorString() : QString("not an object");
                          qWarning().noquote() << "login: jsonDecode resp body failed: " + why;
                          if (r->statusCode != 200) {
                            if (QLabel* t = showToast(engine_, engine_.window(), "HTTP " + QString::number(r->statusCode))) {
                              t->setProperty("error", true);
                              t->setStyleSheet(t->styleSheet() + " QLabel#toast { background: #F44336; }");
                            }
                          }
                          done(LoginFailure(why));
                          return;
                        }
                        const QJsonObject o = doc.object();
                        if (r->statusCode != 200) {
                          done(LoginFailure(RequestException{r->statusCode, o.value("error").toString()}));
                          return;
                        }
                        if (o.contains("error") && !o.value("error").isNull()) {
                          done(LoginFailure(RequestException{0, o.value("error").toVariant().toString()}));
                          return;
                        }
                        auto resp = getLoginResponseFromAuthBody(o);
                        if (!resp) {
                          done(LoginFailure(QString::fromStdString(resp.error())));
                          return;
                        }
                        done(std::move(*resp));
                      });
  });
}

void UserModel::reset(bool resetOther, std::function<void()> done) {
  UiEngine* e = &engine_;
  auto finish = [this, alive = alive_, done] {
    if (!*alive) return;
    setUserName({});
    displayName_.clear();
    avatar_.clear();
    emit changed();
    if (done) done();
  };
  e->core().main_set_local_option("access_token", "", [this, e, alive = alive_, resetOther, finish] {
    e->core().main_set_local_option("user_info", "", [this, alive, resetOther, finish] {
      if (!*alive) return;
      if (!resetOther) return finish();
      auto resetGroups = [this, finish] {
        if (resetGroup) return resetGroup(finish);
        finish();
      };
      if (resetAb) return resetAb(resetGroups);
      resetGroups();
    });
  });
}

void UserModel::updateOtherModels() {
  if (ab) ab->pullAb(true, false);
  if (group) group->pull(false, false);
}

std::optional<QJsonObject> UserModel::getLocalUserInfo() {
  const QString t = engine_.core().main_get_local_option("user_info");
  if (t.isEmpty()) return std::nullopt;
  QJsonParseError err;
  const auto doc = QJsonDocument::fromJson(t.toUtf8(), &err);
  if (!doc.isObject()) {
    qWarning().noquote() << "Failed to get local user info \"" + t + "\": " + err.errorString();
    return std::nullopt;
  }
  return doc.object();
}

void UserModel::refreshCurrentUser() {
  if (engine_.core().is_disable_account()) return;
  networkError_.clear();
  serverReportedError_ = false;
  const QString token = engine_.core().main_get_local_option("access_token");
  if (token.isEmpty()) {
    updateOtherModels();
    return;
  }
  if (auto info = getLocalUserInfo()) {
    setUserName(info->value("name").toString());
    displayName_ = info->value("display_name").toString();
    avatar_ = info->value("avatar").toString();
    emit changed();
  }
  withApiServer([this, token](const QString& api) {
    engine_.core().main_get_my_id([this, alive = alive_, api, token](const QString& id) {
      if (!*alive) return;
      engine_.core().main_get_uuid([this, alive, api, token, id](const QString& uuid) {
        if (!*alive || refreshing_) return;
        refreshing_ = true;
        HttpHeaders headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
        const QString body = compact({{"id", text(id)}, {"uuid", text(uuid)}});
        http_.sendRequest(
            {.url = api + "/api/currentUser", .method = HttpMethod::post, .headers = headers, .body = body},
            [this, alive](HttpResult r) {
              if (!*alive) return;
              auto finish = [this] {
                refreshing_ = false;
                emit changed();
                updateOtherModels();
              };
              auto fail = [this, finish](const QString& error, bool network) {
                qWarning().noquote() << "Failed to refreshCurrentUser: " + error;
                if (network || networkError_.isEmpty()) networkError_ = error;
                finish();
              };
              if (!r) return fail(QString::fromStdString(r.error()), true);
              if (r->statusCode == 401 || r->statusCode == 400) {
                reset(r->statusCode == 401, finish);
                return;
              }
              const auto doc = QJsonDocument::fromJson(r->body);
              if (!doc.isObject()) return fail("Invalid answer of the account server", false);
              const QJsonObject o = doc.object();
              if (o.contains("error")) {
                serverReportedError_ = true;
                return fail(o.value("error").toVariant().toString(), false);
              }
              auto user = UserPayload::fromJson(o);
              if (!user) return fail(QString::fromStdString(user.error()), false);
              applyUser(*user);
              finish();
            });
      });
    });
  });
}

void UserModel::logOut(std::optional<QString> apiServer, std::function<void()> done) {
  OverlayDialogManager* dialogs = globalDialogs(engine_);
  const QString tag = dialogs ? dialogs->showLoading(translate(engine_, "Waiting")) : QString();
  // The reset runs once: on the answer or at the time limit, whichever is first.
  auto ended = std::make_shared<bool>(false);
  auto end = [this, alive = alive_, ended, tag, done](const QString& error) {
    if (!*alive || *ended) return;
    *ended = true;
    if (!error.isEmpty()) qWarning().noquote() << "request /api/logout failed: err=" + error;
    reset(true, [this, tag, done] {
      if (OverlayDialogManager* d = globalDialogs(engine_); d && !tag.isEmpty()) d->dismissByTag(tag);
      if (done) done();
    });
  };
  engine_.clock->after(kLogoutTimeoutMs, [end] { end("timed out after 2 s"); });
  auto send = [this, end](const QString& api) {
    engine_.core().main_get_my_id([this, alive = alive_, api, end](const QString& id) {
      if (!*alive) return;
      engine_.core().main_get_uuid([this, alive, api, end, id](const QString& uuid) {
        if (!*alive) return;
        HttpHeaders headers = getHttpHeaders(engine_);
        headers.insert("Content-Type", "application/json");
        http_.sendRequest({.url = api + "/api/logout",
                           .method = HttpMethod::post,
                           .headers = headers,
                           .body = compact({{"id", text(id)}, {"uuid", text(uuid)}})},
                          [end](HttpResult r) { end(r ? QString() : QString::fromStdString(r.error())); });
      });
    });
  };
  if (apiServer) {
    send(*apiServer);
  } else {
    withApiServer(send);
  }
}

Result<QList<LoginOption>> UserModel::parseLoginOptions(const QByteArray& body) {
  const auto doc = QJsonDocument::fromJson(body);
  if (!doc.isArray()) return make_error("Invalid login options: not a list");
  QStringList items;
  for (const auto& v : doc.array()) {
    if (!v.isString()) return make_error("Invalid login options: an element is not a text");
    items << v.toString();
  }
  QList<LoginOption> out;
  auto add = [&out](const QString& name, std::optional<QString> icon) {
    if (out.size() < kMaxLoginOptions) out.push_back({name, std::move(icon)});
  };
  for (const QString& item : items) {
    if (!item.startsWith("common-oidc/")) continue;
    const auto list = QJsonDocument::fromJson(item.mid(12).toUtf8());
    if (!list.isArray()) return make_error("Invalid login options: common-oidc is not a list");
    for (const auto& o : list.array()) {
      if (!o.isObject() || !o.toObject().value("name").isString())
        return make_error("Invalid login options: an option without a name");
      const QJsonValue icon = o.toObject().value("icon");
      add(o.toObject().value("name").toString(), icon.isString() ? std::optional(icon.toString()) : std::nullopt);
    }
    return out;
  }
  for (const QString& item : items) {
    if (item.startsWith("oidc/")) add(item.mid(5), std::nullopt);
  }
  return out;
}

void UserModel::queryOidcLoginOptions(std::function<void(LoginOptionsResult)> done) {
  withApiServer([this, done](const QString& api) {
    if (api.trimmed().isEmpty()) {
      done(QList<LoginOption>{});
      return;
    }
    http_.sendRequest({.url = api + "/api/login-options", .method = HttpMethod::get, .headers = std::nullopt, .body = {}},
                      [alive = alive_, done](HttpResult r) {
                        if (!*alive) return;
                        if (!r) return done(LoginFailure(QString::fromStdString(r.error())));
                        if (r->statusCode < 200 || r->statusCode > 299) {
                          return done(LoginFailure(RequestException{r->statusCode, "Request failed"}));
                        }
                        auto options = parseLoginOptions(r->body);
                        if (!options) return done(LoginFailure(QString::fromStdString(options.error())));
                        done(std::move(*options));
                      });
  });
}

}  // namespace veltrano::ui
