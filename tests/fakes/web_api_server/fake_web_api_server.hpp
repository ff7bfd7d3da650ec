// The web API server for tests: HTTP/1.1 on 127.0.0.1, plain or TLS with a
// certificate the test made, serving concurrent connections on a thread of
// its own. It logs every request (method, target, headers, body) and answers
// each with the next scripted reply of its path, else the path's usual
// answer:
//   POST /api/sysinfo "SYSINFO_UPDATED", POST /api/heartbeat "{}",
//   POST /api/switch-grant {"accepted":true}, POST /api/record "" (empty),
//   PUT /api/audit "" (an audit note),
//   /api/login-options ["oidc/test"] (any method),
//   POST /api/oidc/auth {"code":"code-N","url":"<base>/oidc/login?code=code-N"},
//   GET /api/oidc/auth-query {"error":"No authed oidc is found"} until the
//   test calls complete_oidc(), then the body it gave,
//   POST /api/login 401 {"error":"Wrong credentials"}, POST /api/currentUser
//   401 (empty), POST /api/logout "" (empty); a test scripts the user.
// Address books and device groups: the lists a test sets (set_list) answer
// by pages ("current", "pageSize") as {"total":N,"data":[...]}, or whole as
// a JSON list without "pageSize" (POST /api/ab/tags/<guid>); the peers of a
// book are the list "/api/ab/peers?ab=<guid>", which POST
// /api/ab/peer/add/<guid> appends to. The other peer and tag edits answer
// 200 "". POST /api/ab stores the legacy book that GET /api/ab answers
// ("null" before). /api/ab/personal and /api/ab/settings: 404 unless scripted.
// Other paths get 404. In hang mode a request is read and logged but not
// answered until the mode ends or the server stops. stop() or the
// destructor joins the thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace marivolte::testing {

struct WebApiTls {
  std::filesystem::path cert_chain, key;
};

struct WebApiRequest {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string target;  // path and query as sent
  std::string path;    // the target before "?"
  std::string query;   // the target after "?", empty when none
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(const std::string& name) const;
};

struct WebApiReply {
  WebApiReply(int s = 200, std::string b = {}, std::string l = {})
      : status(s), body(std::move(b)), location(std::move(l)) {}
  int status;
  std::string body;
  std::string location;  // a redirect's "Location", none when empty
};

class FakeWebApiServer {
 public:
  // `tls` null: plain HTTP.
  static kmr_common::Result<std::unique_ptr<FakeWebApiServer>> start(const WebApiTls* tls = nullptr);
  ~FakeWebApiServer();
  FakeWebApiServer(const FakeWebApiServer&) = delete;
  FakeWebApiServer& operator=(const FakeWebApiServer&) = delete;
  void stop();

  std::string base_url() const;  // "http://127.0.0.1:<port>" or "https://..."
  uint16_t port() const { return port_; }
  // Queues the answers of the next requests to `path` ("/api/heartbeat").
  void script(const std::string& path, std::vector<std::string> bodies);
  void script_replies(const std::string& path, std::vector<WebApiReply> replies);
  // From now on "/api/oidc/auth-query" answers `auth_body`.
  void complete_oidc(std::string auth_body);
  void set_hang(bool on);
  // The entries (JSON texts) of a paged list; `total` overrides the count
  // reported; `endless`: every page is full of new entries.
  void set_list(const std::string& key, std::vector<std::string> items, std::optional<long long> total = std::nullopt);
  void set_endless(const std::string& key, long long total);
  std::vector<std::string> list(const std::string& key) const;

  // The bodies sent to `path` so far, in order.
  std::vector<std::string> bodies(const std::string& path) const;
  size_t count(const std::string& path) const { return bodies(path).size(); }
  std::vector<WebApiRequest> requests() const;
  std::vector<WebApiRequest> requests(const std::string& path) const;
  // Connections accepted so far, including TLS handshakes that failed.
  size_t connections() const;
  // Waits until `n` requests to `path` arrived; false after `limit`.
  bool wait_for(const std::string& path, size_t n, std::chrono::milliseconds limit) const;

 private:
  FakeWebApiServer();
  template <class Stream>
  static boost::asio::awaitable<void> serve(FakeWebApiServer* self, Stream& stream);
  static boost::asio::awaitable<void> serve_plain(FakeWebApiServer* self, boost::asio::ip::tcp::socket sock);
  static boost::asio::awaitable<void> serve_tls(FakeWebApiServer* self, boost::asio::ip::tcp::socket sock);
  static boost::asio::awaitable<void> accept_loop(FakeWebApiServer* self,
                                                  std::shared_ptr<boost::asio::ip::tcp::acceptor> acc);
  WebApiReply answer(const WebApiRequest& req);
  bool hanging() const;

  boost::asio::io_context io_;
  boost::asio::steady_timer hang_release_{io_};
  std::unique_ptr<boost::asio::ssl::context> tls_;
  std::thread thread_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  bool hang_ = false;
  size_t connections_ = 0;
  int oidc_codes_ = 0;
  std::optional<std::string> oidc_done_;
  std::map<std::string, std::deque<WebApiReply>> scripted_;
  struct PagedList {
    std::vector<std::string> items;
    std::optional<long long> total;
    bool endless = false;
  };
  std::map<std::string, PagedList> lists_;
  std::string legacy_ab_ = "null";
  std::optional<WebApiReply> account_answer(const WebApiRequest& req);
  std::vector<WebApiRequest> seen_;
};

}  // namespace marivolte::testing
