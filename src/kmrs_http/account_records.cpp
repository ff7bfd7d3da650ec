#include "kmrs_http/account_records.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/json_strict.hpp"

namespace marivolte::kmrs_http {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using kmr_common::make_error;
using kmr_common::Result;

namespace {

const char* type_name(const json& v) { return v.type_name(); }

Result<const json*> as_record(const json& v, const char* record) {
  if (!v.is_object()) return make_error(std::string("invalid type: ") + type_name(v) + ", expected struct " + record);
  return &v;
}

std::string wrong_type(const char* key, const json& v, const char* expected) {
  return std::string("invalid type: ") + type_name(v) + ", expected " + expected + " for \"" + key + "\"";
}

Result<std::optional<std::string>> opt_text(const json& o, const char* key, bool null_ok) {
  auto it = o.find(key);
  if (it == o.end()) return std::optional<std::string>();
  if (it->is_null() && null_ok) return std::optional<std::string>();
  if (!it->is_string()) return make_error(wrong_type(key, *it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> req_text(const json& o, const char* key) {
  if (!o.contains(key)) return make_error(std::string("missing field `") + key + "`");
  KMR_TRY_ASSIGN(auto t, opt_text(o, key, false));
  return *t;
}

Result<std::string> text_or_empty(const json& o, const char* key) {
  KMR_TRY_ASSIGN(auto t, opt_text(o, key, false));
  return t.value_or(std::string());
}

Result<bool> bool_or_false(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return false;
  if (!it->is_boolean()) return make_error(wrong_type(key, *it, "a boolean"));
  return it->get<bool>();
}

Result<const json*> required(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return make_error(std::string("missing field `") + key + "`");
  return &*it;
}

Result<UserStatus> read_status(const json& o) {
  auto it = o.find("status");
  if (it == o.end()) return UserStatus::kNormal;
  int64_t n = 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    n = it->get<int64_t>();
  } else if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return make_error("invalid value: " + std::to_string(u) + ", expected i64");
    n = static_cast<int64_t>(u);
  } else {
    return make_error(wrong_type("status", *it, "i64"));
  }
  if (n == 0) return UserStatus::kDisabled;
  if (n == 1) return UserStatus::kNormal;
  if (n == -1) return UserStatus::kUnverified;
  return make_error("invalid value: " + std::to_string(n) + ", expected one of: 0, 1, -1");
}

ojson text_or_null(const std::optional<std::string>& t) { return t ? ojson(*t) : ojson(nullptr); }

template <class T>
Result<ApiResponse<T>> classify(std::string_view body, Result<T> (*read)(const json&)) {
  json v = json::parse(body.begin(), body.end(), nullptr, false);
  if (v.is_discarded()) return make_error("expected value: the reply is not JSON");
  if (!v.is_object()) return make_error(std::string("invalid type: ") + type_name(v) + ", expected a JSON object");
  ApiResponse<T> out;
  if (auto it = v.find("error"); it != v.end()) {
    if (it->is_string()) {
      out.kind = ApiResponse<T>::Kind::kError;
      out.error = it->template get<std::string>();
    } else {
      out.kind = ApiResponse<T>::Kind::kErrorFormat;
    }
    return out;
  }
  // A repeated member would let a second token win.
  if (!common::parse_strict_value(body).ok()) return out;
  auto data = read(v);
  if (!data.ok()) return out;
  out.kind = ApiResponse<T>::Kind::kData;
  out.data = std::move(data).value();
  return out;
}

}  // namespace

Result<DeviceInfo> read_device_info(const json& v) {
  KMR_TRY_ASSIGN(const json* o, as_record(v, "DeviceInfo"));
  DeviceInfo r;
  KMR_TRY_ASSIGN(r.os, text_or_empty(*o, "os"));
  KMR_TRY_ASSIGN(r.type, text_or_empty(*o, "type"));
  KMR_TRY_ASSIGN(r.name, text_or_empty(*o, "name"));
  return r;
}

Result<WhitelistItem> read_whitelist_item(const json& v) {
  KMR_TRY_ASSIGN(const json* o, as_record(v, "WhitelistItem"));
  WhitelistItem r;
  KMR_TRY_ASSIGN(r.data, req_text(*o, "data"));
  KMR_TRY_ASSIGN(const json* info, required(*o, "info"));
  KMR_TRY_ASSIGN(r.info, read_device_info(*info));
  KMR_TRY_ASSIGN(const json* exp, required(*o, "exp"));
  if (!exp->is_number_unsigned()) return make_error(wrong_type("exp", *exp, "u64"));
  r.exp = exp->get<uint64_t>();
  return r;
}

Result<UserInfo> read_user_info(const json& v) {
  KMR_TRY_ASSIGN(const json* o, as_record(v, "UserInfo"));
  UserInfo r;
  KMR_TRY_ASSIGN(r.email_verification, bool_or_false(*o, "email_verification"));
  KMR_TRY_ASSIGN(r.email_alarm_notification, bool_or_false(*o, "email_alarm_notification"));
  if (auto it = o->find("login_device_whitelist"); it != o->end()) {
    if (!it->is_array()) return make_error(wrong_type("login_device_whitelist", *it, "a sequence"));
    for (const auto& e : *it) {
      KMR_TRY_ASSIGN(auto item, read_whitelist_item(e));
      r.login_device_whitelist.push_back(std::move(item));
    }
  }
  if (auto it = o->find("other"); it != o->end()) {
    if (!it->is_object()) return make_error(wrong_type("other", *it, "a map"));
    for (const auto& [k, val] : it->items()) {
      if (!val.is_string()) return make_error(wrong_type("other", val, "a string"));
      r.other.emplace(k, val.get<std::string>());
    }
  }
  return r;
}

Result<UserPayload> read_user_payload(const json& v) {
  KMR_TRY_ASSIGN(const json* o, as_record(v, "UserPayload"));
  UserPayload r;
  KMR_TRY_ASSIGN(r.name, req_text(*o, "name"));
  KMR_TRY_ASSIGN(r.display_name, opt_text(*o, "display_name", true));
  KMR_TRY_ASSIGN(r.avatar, opt_text(*o, "avatar", true));
  KMR_TRY_ASSIGN(r.email, opt_text(*o, "email", true));
  KMR_TRY_ASSIGN(r.note, opt_text(*o, "note", true));
  KMR_TRY_ASSIGN(r.status, read_status(*o));
  KMR_TRY_ASSIGN(const json* info, required(*o, "info"));
  KMR_TRY_ASSIGN(r.info, read_user_info(*info));
  KMR_TRY_ASSIGN(r.is_admin, bool_or_false(*o, "is_admin"));
  KMR_TRY_ASSIGN(r.third_auth_type, opt_text(*o, "third_auth_type", true));
  return r;
}

Result<AuthBody> read_auth_body(const json& v) {
  KMR_TRY_ASSIGN(const json* o, as_record(v, "AuthBody"));
  AuthBody r;
  KMR_TRY_ASSIGN(r.access_token, req_text(*o, "access_token"));
  KMR_TRY_ASSIGN(r.type, req_text(*o, "type"));
  KMR_TRY_ASSIGN(r.tfa_type, text_or_empty(*o, "tfa_type"));
  KMR_TRY_ASSIGN(r.secret, text_or_empty(*o, "secret"));
  KMR_TRY_ASSIGN(const json* user, required(*o, "user"));
  KMR_TRY_ASSIGN(r.user, read_user_payload(*user));
  return r;
}

Result<std::string> normalise_browser_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return make_error("invalid url: " + parsed.error().message());
  boost::urls::url u(*parsed);
  if (!u.has_authority() || u.host().empty()) return make_error("the url has no host");
  if (u.encoded_path().empty()) u.set_encoded_path("/");
  u.normalize();
  if (u.scheme() != "http" && u.scheme() != "https") return make_error("the url is not http or https");
  return std::string(u.buffer());
}

Result<OidcAuthUrl> read_oidc_auth_url(const json& v) {
  KMR_TRY_ASSIGN(const json* o, as_record(v, "OidcAuthUrl"));
  OidcAuthUrl r;
  KMR_TRY_ASSIGN(r.code, req_text(*o, "code"));
  KMR_TRY_ASSIGN(std::string url, req_text(*o, "url"));
  KMR_TRY_ASSIGN(r.url, normalise_browser_url(url));
  return r;
}

ojson to_json(const DeviceInfo& r) { return ojson{{"os", r.os}, {"type", r.type}, {"name", r.name}}; }

ojson to_json(const WhitelistItem& r) {
  return ojson{{"data", r.data}, {"info", to_json(r.info)}, {"exp", r.exp}};
}

ojson to_json(const UserInfo& r) {
  ojson list = ojson::array();
  for (const auto& e : r.login_device_whitelist) list.push_back(to_json(e));
  ojson other = ojson::object();
  for (const auto& [k, v] : r.other) other[k] = v;
  return ojson{{"email_verification", r.email_verification},
               {"email_alarm_notification", r.email_alarm_notification},
               {"login_device_whitelist", std::move(list)},
               {"other", std::move(other)}};
}

ojson to_json(const UserPayload& r) {
  ojson o = ojson::object();
  o["name"] = r.name;
  o["display_name"] = text_or_null(r.display_name);
  o["avatar"] = text_or_null(r.avatar);
  o["email"] = text_or_null(r.email);
  o["note"] = text_or_null(r.note);
  o["status"] = static_cast<int>(r.status);
  o["info"] = to_json(r.info);
  o["is_admin"] = r.is_admin;
  o["third_auth_type"] = text_or_null(r.third_auth_type);
  return o;
}

ojson to_json(const AuthBody& r) {
  ojson o = ojson::object();
  o["access_token"] = r.access_token;
  o["type"] = r.type;
  o["tfa_type"] = r.tfa_type;
  o["secret"] = r.secret;
  o["user"] = to_json(r.user);
  return o;
}


Result<ApiResponse<OidcAuthUrl>> classify_oidc_auth_url(std::string_view body) {
  return classify<OidcAuthUrl>(body, &read_oidc_auth_url);
}

Result<ApiResponse<AuthBody>> classify_auth_body(std::string_view body) {
  return classify<AuthBody>(body, &read_auth_body);
}

Result<std::string> read_http_response_body(std::string_view answer) {
  json v = json::parse(answer.begin(), answer.end(), nullptr, false);
  if (v.is_discarded()) return make_error("expected value: the answer is not JSON");
  KMR_TRY_ASSIGN(const json* o, as_record(v, "HttpResponseBody"));
  return req_text(*o, "body");
}

}  // namespace marivolte::kmrs_http
