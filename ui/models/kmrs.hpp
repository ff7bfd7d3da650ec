// The records of the account (web API) server's JSON as the UI keeps them:
// the user, its status, the devices and device groups the account sees, the
// login request and answer, and the failure of an account request. Readers
// fail with a type error on a member of the wrong JSON type; a missing or
// null member takes its default.
// Threading: plain data; any thread.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QVariantMap>

#include <optional>

#include "ui/common/result.hpp"
#include "ui/models/peer_model.hpp"

namespace veltrano::ui {

enum class UserStatus { kDisabled, kNormal, kUnverified };
QString userStatusText(UserStatus s);  // "UserStatus.kNormal"

struct UserPayload {
  QString name, displayName, avatar, email;
  UserStatus status = UserStatus::kNormal;
  bool isAdmin = false;
  static Result<UserPayload> fromJson(const QJsonObject& o);
  // The stored form, members in this order: "name", "display_name", "avatar", "status".
  QString toJsonText() const;
  QJsonObject toGroupCacheJson() const;
  QString displayNameOrName() const;
};

struct PeerPayload {
  QString id, userName, deviceGroupName, note;
  QVariantMap info;
  static Result<PeerPayload> fromJson(const QJsonObject& o);
  Peer toPeer() const;
  static std::optional<QString> platform(const QVariant& os);
};

struct DeviceGroupPayload {
  QString name;
  static Result<DeviceGroupPayload> fromJson(const QJsonObject& o);
  QJsonObject toGroupCacheJson() const { return {{"name", name}}; }
};

struct LoginRequest {
  std::optional<QString> username, password;
  QString id, uuid;
  bool autoLogin = true;
  QString type;  // "account" or "email_code"
  std::optional<QString> verificationCode, tfaCode, secret;
  // The body, members in their fixed order; deviceInfoJson: the core's
  // main_get_login_device_info text.
  QString toJsonText(const QString& deviceInfoJson) const;
};

struct LoginResponse {
  std::optional<QString> accessToken, type, tfaType, secret;
  std::optional<UserPayload> user;
  static Result<LoginResponse> fromJson(const QJsonObject& o);
};

struct RequestException {
  int statusCode = 0;  // 0: a 200 answer that carried "error"
  QString error;
  QString text() const {
    return "RequestException, statusCode: " + QString::number(statusCode) + ", error: " + error;
  }
};

}  // namespace veltrano::ui
