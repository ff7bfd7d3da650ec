// The account login through the API server (OpenID Connect brokered by it):
// a start asks "/api/oidc/auth" for a one-time code and a browser URL, the
// UI opens the URL from the login state, and a worker polls
// "/api/oidc/auth-query" once a second until the server hands over the auth
// body, reports another error, the login is cancelled or restarted, or 180
// seconds pass.
//
// Lifecycle: one process-wide session (instance()), or one per test with its
// own environment. start() supersedes any earlier run (the run number) and
// waits for its worker to end before starting the next; cancel() only makes
// the running worker stale, the state it shows stays. The session owns its
// worker thread and joins it in join_worker() and its destructor.
// Threading: start, cancel and the state reads from any thread; the state is
// behind one reader-writer lock, never held across a request (except the TLS
// warm-up, as the readers may wait for it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "kmrs_http/account_records.hpp"
#include "kmrs_http/http_request.hpp"

namespace marivolte::kmrs_http {

// Login answers are small; anything larger is not one (the client reads up to 64 MiB).
inline constexpr size_t kMaxOidcAnswer = size_t{1} << 20;
inline constexpr std::chrono::seconds kOidcQueryTimeout{180};
inline constexpr std::chrono::seconds kOidcPollPause{1};
// The single-precision value of 0.3 s.
inline constexpr std::chrono::nanoseconds kOidcStartWait{300000012};

inline constexpr std::string_view kStateRequesting = "Requesting account auth";
inline constexpr std::string_view kStateWaiting = "Waiting account auth";
inline constexpr std::string_view kStateLogin = "Login account auth";

struct OidcEnv {
  std::function<std::chrono::steady_clock::time_point()> now;
  // The worker's pause between queries and start()'s wait for an old worker.
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<std::string()> device_id;
  std::function<std::string()> uuid;  // standard Base64 with "="
  std::function<std::string()> api_server;
  std::function<std::string()> device_name;
  std::function<void(std::string key, std::string value)> set_local_option;
  HttpContext http;
};
// The product's: the server process's ID, the machine id, the options, the
// host name, the local options, the real clock.
OidcEnv default_oidc_env();

struct OidcQueryOutcome {
  enum class Kind { kFailure, kServerError, kUnusable, kSuccess };
  Kind kind = Kind::kFailure;
  std::string text;  // kFailure: the error; kServerError: the server's text
  std::optional<AuthBody> body;
};

class OidcSession {
 public:
  explicit OidcSession(OidcEnv env);
  ~OidcSession();
  OidcSession(const OidcSession&) = delete;
  OidcSession& operator=(const OidcSession&) = delete;
  static OidcSession& instance();

  void start(std::string op, bool remember_me);
  void cancel();
  // {"state_msg","failed_msg","url","auth_body"}; empty when it cannot be written.
  std::string result_json() const;

  bool is_current(uint64_t run) const;
  void set_state(uint64_t run, std::string_view state, std::string failed);
  // Warms the TLS cache for `api` once per distinct address text.
  void probe_api_server(const std::string& api);
  // Ends with the worker, if one was started (tests, shutdown).
  void join_worker();
  const OidcEnv& env() const { return env_; }

 private:
  void run(std::string api, std::string op, std::string id, std::string uuid, uint64_t mine, bool remember_me);

  OidcEnv env_;
  mutable std::shared_mutex mu_;
  std::string state_msg_{kStateRequesting};
  std::string failed_msg_;
  std::optional<OidcAuthUrl> code_url_;
  std::optional<AuthBody> auth_body_;
  std::optional<std::string> probed_api_;
  std::chrono::nanoseconds query_timeout_{kOidcQueryTimeout};
  uint64_t run_ = 0;
  bool running_ = false;

  std::mutex worker_mu_;
  std::thread worker_;
};

// One query of the login result.
OidcQueryOutcome query_oidc_auth(OidcSession& session, const std::string& api, const std::string& code,
                                 const std::string& id, const std::string& uuid);

// The core's calls for the bridge, on the process-wide session.
void main_account_auth(std::string op, bool remember_me);
void main_account_auth_cancel();
std::string main_account_auth_result();

}  // namespace marivolte::kmrs_http
