#include "ui/models/kmrs.hpp"

#include <QDebug>
#include <QJsonDocument>

#include <nlohmann/json.hpp>

namespace veltrano::ui {
namespace {


// A text member: missing or null gives "", another type fails.
Status text(const QJsonObject& o, const char* key, QString& out) {
  const QJsonValue v = o.value(key);
  if (v.isUndefined() || v.isNull()) return ok_status();
  if (!v.isString()) return make_error(std::string("type error: \"") + key + "\" is not a text");
  out = v.toString();
  return ok_status();
}

Status optText(const QJsonObject& o, const char* key, std::optional<QString>& out) {
  const QJsonValue v = o.value(key);
  if (v.isUndefined() || v.isNull()) return ok_status();
  if (!v.isString()) return make_error(std::string("type error: \"") + key + "\" is not a text");
  out = v.toString();
  return ok_status();
}

}  // namespace

QString userStatusText(UserStatus s) {
  switch (s) {
    case UserStatus::kDisabled: return "UserStatus.kDisabled";
    case UserStatus::kUnverified: return "UserStatus.kUnverified";
    case UserStatus::kNormal: break;
  }
  return "UserStatus.kNormal";
}

Result<UserPayload> UserPayload::fromJson(const QJsonObject& o) {
  UserPayload u;
  QString dropped;
  KMR_TRY(text(o, "name", u.name));
  KMR_TRY(text(o, "display_name", u.displayName));
  KMR_TRY(text(o, "avatar", u.avatar));
  KMR_TRY(text(o, "email", u.email));
  KMR_TRY(text(o, "note", dropped));
  KMR_TRY(text(o, "verifier", dropped));
  const QJsonValue s = o.value("status");
  if (!s.isUndefined() && !s.isNull()) {
    if (!s.isDouble()) return make_error("type error: \"status\" is not a number");
    u.status = s.toDouble() == 0 ? UserStatus::kDisabled : s.toDouble() == -1 ? UserStatus::kUnverified : UserStatus::kNormal;
  }
  u.isAdmin = o.value("is_admin") == QJsonValue(true);
  return u;
}

QString UserPayload::toJsonText() const {
  nlohmann::ordered_json j;
  j["name"] = name.toStdString();
  j["display_name"] = displayName.toStdString();
  j["avatar"] = avatar.toStdString();
  j["status"] = status == UserStatus::kDisabled ? 0 : status == UserStatus::kUnverified ? -1 : 1;
  return QString::fromStdString(j.dump());
}

QJsonObject UserPayload::toGroupCacheJson() const { return {{"name", name}, {"display_name", displayName}}; }

QString UserPayload::displayNameOrName() const { return displayName.trimmed().isEmpty() ? name : displayName; }

Result<PeerPayload> PeerPayload::fromJson(const QJsonObject& o) {
  PeerPayload p;
  QString dropped;
  KMR_TRY(text(o, "id", p.id));
  KMR_TRY(text(o, "user", dropped));
  KMR_TRY(text(o, "user_name", p.userName));
  KMR_TRY(text(o, "device_group_name", p.deviceGroupName));
  KMR_TRY(text(o, "note", p.note));
  const QJsonValue st = o.value("status");
  if (!st.isUndefined() && !st.isNull() && !st.isDouble()) return make_error("type error: \"status\" is not a number");
  if (o.value("info").isObject()) p.info = o.value("info").toObject().toVariantMap();
  return p;
}

std::optional<QString> PeerPayload::platform(const QVariant& os) {
  if (os.isNull() || !os.isValid()) return std::nullopt;
  const QString t = os.toString();
  const QStringList pieces = t.split(" / ");
  if (pieces.size() > 1) {
    const QString first = pieces.first().toLower();
    if (first == "windows") return QString("Windows");
    if (first == "linux") return QString("Linux");
    if (first == "macos") return QString("Mac OS");
    if (first == "android") return QString("Android");
    if (t.toLower().contains("linux")) return QString("Linux");
  }
  return std::nullopt;
}

Peer PeerPayload::toPeer() const {
  QJsonObject m{{"id", id}, {"loginName", userName}, {"username", info.value("username").toString()},
                {"device_group_name", deviceGroupName}, {"note", note}};
  if (auto p = platform(info.value("os"))) m["platform"] = *p;
  if (info.contains("device_name")) m["hostname"] = info.value("device_name").toString();
  auto peer = Peer::fromJson(m);
  return peer ? *peer : Peer{};
}

Result<DeviceGroupPayload> DeviceGroupPayload::fromJson(const QJsonObject& o) {
  DeviceGroupPayload g;
  KMR_TRY(text(o, "name", g.name));
  return g;
}

QString LoginRequest::toJsonText(const QString& deviceInfoJson) const {
  nlohmann::ordered_json o;
  auto put = [&o](const char* k, const std::optional<QString>& v) {
    if (v) o[k] = v->toStdString();
  };
  put("username", username);
  put("password", password);
  o["id"] = id.toStdString();
  o["uuid"] = uuid.toStdString();
  o["autoLogin"] = true;
  o["type"] = type.toStdString();
  put("verificationCode", verificationCode);
  put("tfaCode", tfaCode);
  put("secret", secret);
  auto info = nlohmann::ordered_json::parse(deviceInfoJson.toStdString(), nullptr, false);
  if (info.is_discarded() || !info.is_object()) {
    qWarning().noquote() << "Failed to decode get device info: not a JSON object";
    info = nlohmann::ordered_json::object();
  }
  o["deviceInfo"] = std::move(info);
  return QString::fromStdString(o.dump());
}

Result<LoginResponse> LoginResponse::fromJson(const QJsonObject& o) {
  LoginResponse r;
  KMR_TRY(optText(o, "access_token", r.accessToken));
  KMR_TRY(optText(o, "type", r.type));
  KMR_TRY(optText(o, "tfa_type", r.tfaType));
  KMR_TRY(optText(o, "secret", r.secret));
  const QJsonValue u = o.value("user");
  if (!u.isUndefined() && !u.isNull()) {
    if (!u.isObject()) return make_error("type error: \"user\" is not an object");
    KMR_TRY_ASSIGN(auto user, UserPayload::fromJson(u.toObject()));
    r.user = std::move(user);
  }
  return r;
}

}  // namespace veltrano::ui
