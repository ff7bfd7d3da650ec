#include "kmrs_http/oidc.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <nlohmann/json.hpp>

#include "common/api_url.hpp"
#include "common/device_info.hpp"
#include "ipc/client.hpp"
#include "kmr_common/config/config.hpp"
#include "kmr_common/config/local_config.hpp"
#include "kmr_common/config/machine_uid.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/log/log.hpp"
#include "kmrs_http/client_factory.hpp"

namespace marivolte::kmrs_http {

static const kmr_common::log::Logger logger{"vuzadozedid::kmrs_http::account"};

using json = nlohmann::json;
using kmr_common::Result;

namespace {

// The login answers come as the body text of the API layer's answer.
Result<std::string> checked_size(Result<std::string> text) {
  if (text.ok() && text->size() > kMaxOidcAnswer) return kmr_common::make_error("the answer is larger than 1 MiB");
  return text;
}

template <class T>
std::string outcome_kind(const Result<ApiResponse<T>>& r) {
  if (!r.ok()) return "Err(" + r.error() + ")";
  switch (r->kind) {
    case ApiResponse<T>::Kind::kError: return "Error(" + r->error + ")";
    case ApiResponse<T>::Kind::kErrorFormat: return "ErrorFormat";
    case ApiResponse<T>::Kind::kDataTypeFormat: return "DataTypeFormat";
    case ApiResponse<T>::Kind::kData: break;
  }
  return "Data";
}

std::string user_info_option(const UserPayload& u) {
  json o = json::object();  // keys in ascending order
  o["avatar"] = u.avatar ? json(*u.avatar) : json(nullptr);
  o["display_name"] = u.display_name ? json(*u.display_name) : json(nullptr);
  o["name"] = u.name;
  o["status"] = static_cast<int>(u.status);
  return o.dump();
}

}  // namespace

OidcEnv default_oidc_env() {
  OidcEnv e;
  e.now = [] { return std::chrono::steady_clock::now(); };
  e.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  e.device_id = [] { return ipc::get_id(); };
  e.uuid = [] { return kmr_common::config::base64_encode(kmr_common::config::get_machine_uid()); };
  e.api_server = [] {
    using kmr_common::config::Config;
    return common::get_api_server(Config::get_option("api-server"), Config::get_option("custom-rendezvous-server"));
  };
  e.device_name = [] { return common::get_host_name(); };
  e.set_local_option = [](std::string key, std::string value) {
    kmr_common::config::LocalConfig::set_option(std::move(key), std::move(value));
  };
  return e;
}

OidcSession::OidcSession(OidcEnv env) : env_(std::move(env)) {}

OidcSession::~OidcSession() {
  cancel();
  join_worker();
}

OidcSession& OidcSession::instance() {
  static OidcSession s(default_oidc_env());
  return s;
}

bool OidcSession::is_current(uint64_t run) const {
  std::shared_lock lock(mu_);
  return run == run_;
}

void OidcSession::set_state(uint64_t run, std::string_view state, std::string failed) {
  std::unique_lock lock(mu_);
  if (run != run_) return;
  state_msg_ = std::string(state);
  failed_msg_ = std::move(failed);
}

void OidcSession::probe_api_server(const std::string& api) {
  std::unique_lock lock(mu_);
  if (probed_api_ == api) return;
  // Made only for the TLS cache entry it leaves behind.
  (void)create_http_client_with_url(api + "/api/login-options");
  probed_api_ = api;
}

void OidcSession::join_worker() {
  std::lock_guard g(worker_mu_);
  if (worker_.joinable()) worker_.join();
}

void OidcSession::start(std::string op, bool remember_me) {
  std::string id = env_.device_id();
  std::string uuid = env_.uuid();
  std::string api = env_.api_server();
  uint64_t mine = 0;
  {
    std::unique_lock lock(mu_);
    mine = ++run_;
  }
  for (;;) {
    {
      std::shared_lock lock(mu_);
      if (!running_) break;
    }
    env_.sleep(kOidcStartWait);
  }
  {
    std::unique_lock lock(mu_);
    if (run_ != mine) return;
    state_msg_ = std::string(kStateRequesting);
    failed_msg_.clear();
    code_url_.reset();
    auth_body_.reset();
    running_ = true;
  }
  std::lock_guard g(worker_mu_);
  // The old worker cleared `running` as its last step; it is ending.
  if (worker_.joinable()) worker_.join();
  worker_ = std::thread([this, api = std::move(api), op = std::move(op), id = std::move(id),
                         uuid = std::move(uuid), mine, remember_me]() mutable {
    run(std::move(api), std::move(op), std::move(id), std::move(uuid), mine, remember_me);
  });
}

void OidcSession::cancel() {
  std::unique_lock lock(mu_);
  ++run_;
}

std::string OidcSession::result_json() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  {
    std::shared_lock lock(mu_);
    o["state_msg"] = state_msg_;
    o["failed_msg"] = failed_msg_;
    o["url"] = code_url_ ? nlohmann::ordered_json(code_url_->url) : nlohmann::ordered_json(nullptr);
    o["auth_body"] = auth_body_ ? to_json(*auth_body_) : nlohmann::ordered_json(nullptr);
  }
  try {
    return o.dump();
  } catch (const nlohmann::json::exception&) {
    return std::string();  // a text that is not UTF-8
  }
}

void OidcSession::run(std::string api, std::string op, std::string id, std::string uuid, uint64_t mine,
                      bool remember_me) {
  auto finish = [this] {
    std::unique_lock lock(mu_);
    running_ = false;
  };
  probe_api_server(api);
  json body = json::object();  // keys in ascending order
  body["apiDomain"] = api;
  body["deviceInfo"] = json{{"name", env_.device_name()}, {"os", "macos"}, {"type", "client"}};
  body["id"] = id;
  body["op"] = op;
  body["uuid"] = uuid;
  std::string request;
  try {
    request = body.dump();
  } catch (const json::exception& e) {
    set_state(mine, kStateRequesting, e.what());
    finish();
    return;
  }
  auto answer = checked_size(post_request_sync(env_.http, api + "/api/oidc/auth", std::move(request), ""));
  Result<ApiResponse<OidcAuthUrl>> reply =
      answer.ok() ? classify_oidc_auth_url(*answer) : Result<ApiResponse<OidcAuthUrl>>(kmr_common::make_error(answer.error()));
  KMR_LOG_INFO(logger, "Request oidc auth result: {}", outcome_kind(reply));
  if (!is_current(mine)) return finish();
  if (!reply.ok()) {
    set_state(mine, kStateRequesting, reply.error());
    return finish();
  }
  using Kind = ApiResponse<OidcAuthUrl>::Kind;
  if (reply->kind == Kind::kError) {
    set_state(mine, kStateRequesting, reply->error);
    return finish();
  }
  if (reply->kind != Kind::kData) {
    set_state(mine, kStateRequesting, "Invalid auth response");
    return finish();
  }
  const std::string code = reply->data->code;
  std::chrono::nanoseconds limit{};
  {
    std::unique_lock lock(mu_);
    if (run_ == mine) {
      state_msg_ = std::string(kStateWaiting);
      failed_msg_.clear();
      code_url_ = *reply->data;
    }
    limit = query_timeout_;
  }
  const auto begin = env_.now();
  auto timed_out = [&] { return env_.now() - begin >= limit; };
  while (is_current(mine) && !timed_out()) {
    OidcQueryOutcome q = query_oidc_auth(*this, api, code, id, uuid);
    if (!is_current(mine)) return finish();
    using QK = OidcQueryOutcome::Kind;
    if (q.kind == QK::kFailure) {
      KMR_LOG_TRACE(logger, "Failed query oidc {}", q.text);
    } else if (q.kind == QK::kServerError && q.text != "No authed oidc is found") {
      set_state(mine, kStateWaiting, q.text);
      return finish();
    } else if (q.kind == QK::kSuccess) {
      std::unique_lock lock(mu_);
      if (run_ == mine) {
        if (q.body->type == "access_token" && remember_me) {
          env_.set_local_option("access_token", q.body->access_token);
          env_.set_local_option("user_info", user_info_option(q.body->user));
        }
        state_msg_ = std::string(kStateLogin);
        failed_msg_.clear();
        auth_body_ = std::move(q.body);
      }
      lock.unlock();
      return finish();
    }
    env_.sleep(kOidcPollPause);
  }
  if (timed_out()) set_state(mine, kStateWaiting, "timeout");
  finish();
}

OidcQueryOutcome query_oidc_auth(OidcSession& session, const std::string& api, const std::string& code,
                                 const std::string& id, const std::string& uuid) {
  using Kind = OidcQueryOutcome::Kind;
  OidcQueryOutcome out;
  const std::string base = api + "/api/oidc/auth-query";  // the parsed view points into it
  auto parsed = boost::urls::parse_absolute_uri(base);
  if (!parsed) {
    out.text = parsed.error().message();
    return out;
  }
  boost::urls::url url(*parsed);
  url.set_encoded_query(form_urlencoded({{"code", code}, {"id", id}, {"uuid", uuid}}));
  session.probe_api_server(api);
  auto answer = http_request_sync(session.env().http, std::string(url.buffer()), "GET", std::nullopt, "{}");
  if (!answer.ok()) {
    out.text = answer.error();
    return out;
  }
  auto body = checked_size(read_http_response_body(*answer));
  if (!body.ok()) {
    out.text = body.error();
    return out;
  }
  auto reply = classify_auth_body(*body);
  if (!reply.ok()) {
    out.text = reply.error();
    return out;
  }
  switch (reply->kind) {
    case ApiResponse<AuthBody>::Kind::kError:
      out.kind = Kind::kServerError;
      out.text = reply->error;
      break;
    case ApiResponse<AuthBody>::Kind::kErrorFormat:
    case ApiResponse<AuthBody>::Kind::kDataTypeFormat:
      out.kind = Kind::kUnusable;
      break;
    case ApiResponse<AuthBody>::Kind::kData:
      out.kind = Kind::kSuccess;
      out.body = std::move(reply->data);
      break;
  }
  return out;
}

void main_account_auth(std::string op, bool remember_me) { OidcSession::instance().start(std::move(op), remember_me); }
void main_account_auth_cancel() { OidcSession::instance().cancel(); }
std::string main_account_auth_result() { return OidcSession::instance().result_json(); }

}  // namespace marivolte::kmrs_http
