// The JSON records of the account login: what the API server answers to
// "/api/oidc/auth" and "/api/oidc/auth-query", the user description inside
// them, and the classification of an API reply before its record is read.
//
// Readers are strict: a member of the wrong JSON type, a missing required
// member or a repeated member (at any depth) makes the record unusable;
// members not named are ignored. Writers put the members in table order,
// compactly. Plain functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace marivolte::kmrs_http {

struct DeviceInfo {
  std::string os, type, name;
  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

struct WhitelistItem {
  std::string data;
  DeviceInfo info;
  uint64_t exp = 0;
  friend bool operator==(const WhitelistItem&, const WhitelistItem&) = default;
};

struct UserInfo {
  bool email_verification = false;
  bool email_alarm_notification = false;
  std::vector<WhitelistItem> login_device_whitelist;
  std::map<std::string, std::string> other;
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

enum class UserStatus : int8_t { kDisabled = 0, kNormal = 1, kUnverified = -1 };

struct UserPayload {
  std::string name;
  std::optional<std::string> display_name, avatar, email, note;
  UserStatus status = UserStatus::kNormal;
  UserInfo info;
  bool is_admin = false;
  std::optional<std::string> third_auth_type;
  friend bool operator==(const UserPayload&, const UserPayload&) = default;
};

struct AuthBody {
  std::string access_token;
  std::string type;  // "access_token" marks a token that may be stored
  std::string tfa_type;
  std::string secret;
  UserPayload user;
  friend bool operator==(const AuthBody&, const AuthBody&) = default;
};

// The one-time code and the browser URL, kept in normalised form. Only http
// and https URLs are accepted: the UI opens it.
struct OidcAuthUrl {
  std::string code;
  std::string url;
  friend bool operator==(const OidcAuthUrl&, const OidcAuthUrl&) = default;
};

kmr_common::Result<DeviceInfo> read_device_info(const nlohmann::json& v);
kmr_common::Result<WhitelistItem> read_whitelist_item(const nlohmann::json& v);
kmr_common::Result<UserInfo> read_user_info(const nlohmann::json& v);
kmr_common::Result<UserPayload> read_user_payload(const nlohmann::json& v);
kmr_common::Result<AuthBody> read_auth_body(const nlohmann::json& v);
kmr_common::Result<OidcAuthUrl> read_oidc_auth_url(const nlohmann::json& v);
// The absolute http(s) URL in its normalised form (a bare host gains "/").
kmr_common::Result<std::string> normalise_browser_url(std::string_view text);

nlohmann::ordered_json to_json(const DeviceInfo& r);
nlohmann::ordered_json to_json(const WhitelistItem& r);
nlohmann::ordered_json to_json(const UserInfo& r);
nlohmann::ordered_json to_json(const UserPayload& r);
nlohmann::ordered_json to_json(const AuthBody& r);

// The classification of one reply body of the API server.
template <class T>
struct ApiResponse {
  enum class Kind { kError, kErrorFormat, kDataTypeFormat, kData };
  Kind kind = Kind::kDataTypeFormat;
  std::string error;      // kError: the server's text
  std::optional<T> data;  // kData
};

// A body that is not one JSON object is an error with the reader's message.
// A text "error" member gives kError, any other "error" kErrorFormat; a body
// with a repeated member, or one that is not a valid T, kDataTypeFormat.
kmr_common::Result<ApiResponse<OidcAuthUrl>> classify_oidc_auth_url(std::string_view body);
kmr_common::Result<ApiResponse<AuthBody>> classify_auth_body(std::string_view body);

// The "body" text of the answer of http_request_sync (required).
kmr_common::Result<std::string> read_http_response_body(std::string_view answer);

}  // namespace marivolte::kmrs_http
