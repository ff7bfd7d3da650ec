/*
 * Answers HTTP requests from canned replies and small in-memory lists, and keeps a log that tests
 * query. start() binds the port, spawns the accept coroutine and then runs io_ on one thread; each
 * connection is a coroutine there that reads a request, passes it to answer() and writes the
 * reply. Test threads and that thread share the log, scripts, lists and flags under mu_, which is
 * not held across a co_await. tls_ and port_ are set before the thread starts and are read without
 * the lock.
 */
#include "fake_web_api_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <strings.h>

#include <algorithm>
#include <cstdlib>

namespace marivolte::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// Above the largest upload part a client sends.
constexpr std::uint64_t kBodyLimit = std::uint64_t{16} << 20;

const std::map<std::string, std::string>& usual_post_answers() {
  static const std::map<std::string, std::string> m{{"/api/sysinfo", "SYSINFO_UPDATED"},
                                                    {"/api/heartbeat", "{}"},
                                                    {"/api/switch-grant", R"({"accepted":true})"},
                                                    {"/api/record", ""}};
  return m;
}

// Splits at "&" and at the first "=" without percent-decoding; a repeated name keeps its last
// value. "a=1&b" gives a the value "1" and b an empty one, and an empty query gives an empty map.
std::map<std::string, std::string> query_items(const std::string& q) {
  std::map<std::string, std::string> out;
  size_t at = 0;
  while (at <= q.size() && !q.empty()) {
    const size_t amp = q.find('&', at);
    const std::string item = q.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    const size_t eq = item.find('=');
    out[item.substr(0, eq)] = eq == std::string::npos ? "" : item.substr(eq + 1);
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return out;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace

// Names compare without regard to case, as HTTP requires; the first of repeated headers wins.
std::optional<std::string> WebApiRequest::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (::strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  }
  return std::nullopt;
}

// With the latest possible expiry, the timer's waits end through cancel() rather than by time.
FakeWebApiServer::FakeWebApiServer() { hang_release_.expires_at(asio::steady_timer::time_point::max()); }

bool FakeWebApiServer::hanging() const {
  std::lock_guard lock(mu_);
  return hang_;
}

template <class Stream>
asio::awaitable<void> FakeWebApiServer::serve(FakeWebApiServer* self, Stream& stream) {
  // Lives across requests because a read may take in the first bytes of the next one.
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    auto [rec, got] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    (void)got;
    // A closed connection, malformed input or a body over kBodyLimit ends the connection without a
    // reply.
    if (rec) co_return;
    auto req = parser.release();
    WebApiRequest seen;
    seen.method = std::string(req.method_string());
    seen.target = std::string(req.target());
    const size_t q = seen.target.find('?');
    seen.path = seen.target.substr(0, q);
    if (q != std::string::npos) seen.query = seen.target.substr(q + 1);
    for (const auto& f : req) seen.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    seen.body = std::move(req.body());
    // Runs before the hang check, so a held request is already logged and has used up its scripted
    // reply.
    const WebApiReply reply = self->answer(seen);
    // Checks again after each wake, since hang mode may have been switched on anew. Check and wait
    // happen without leaving the thread, so a cancel() posted in between runs once the wait is in
    // place.
    while (self->hanging()) {
      auto [hec] = co_await self->hang_release_.async_wait(asio::as_tuple(asio::use_awaitable));
      (void)hec;
    }
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    res.result(static_cast<http::status>(reply.status));
    res.set(http::field::content_type, "text/plain");
    if (!reply.location.empty()) res.set(http::field::location, reply.location);
    // A HEAD reply must carry no body, or the client would take its bytes for the next response.
    if (req.method() != http::verb::head) res.body() = reply.body;
    res.prepare_payload();
    auto [wec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> FakeWebApiServer::serve_plain(FakeWebApiServer* self, tcp::socket sock) {
  co_await serve(self, sock);
}

asio::awaitable<void> FakeWebApiServer::serve_tls(FakeWebApiServer* self, tcp::socket sock) {
  asio::ssl::stream<tcp::socket> stream(std::move(sock), *self->tls_);
  auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return;
  co_await serve(self, stream);
}

// Takes the acceptor as a shared pointer so that it outlives start(). Each connection gets its own
// detached coroutine, so a slow or held one does not keep others waiting.
asio::awaitable<void> FakeWebApiServer::accept_loop(FakeWebApiServer* self, std::shared_ptr<tcp::acceptor> acc) {
  for (;;) {
    auto [aec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    {
      std::lock_guard lock(self->mu_);
      ++self->connections_;
    }
    if (self->tls_) {
      asio::co_spawn(acc->get_executor(), serve_tls(self, std::move(sock)), asio::detached);
    } else {
      asio::co_spawn(acc->get_executor(), serve_plain(self, std::move(sock)), asio::detached);
    }
  }
}

// The order decides: scripted replies first, then the account lists, then fixed answers, then 404.
// Scripts are keyed by path alone, so one is used up by whichever method comes next.
WebApiReply FakeWebApiServer::answer(const WebApiRequest& req) {
  std::lock_guard lock(mu_);
  seen_.push_back(req);
  arrived_.notify_all();
  auto& q = scripted_[req.path];
  if (!q.empty()) {
    WebApiReply a = std::move(q.front());
    q.pop_front();
    return a;
  }
  if (auto a = account_answer(req)) return *a;
  if (req.path == "/api/login-options") return {200, R"(["oidc/test"])"};
  if (req.method == "POST" && req.path == "/api/oidc/auth") {
    const std::string code = "code-" + std::to_string(++oidc_codes_);
    // base_url() takes no lock, so it can be called here with mu_ held.
    return {200, R"({"code":")" + code + R"(","url":")" + base_url() + "/oidc/login?code=" + code + R"("})"};
  }
  if (req.method == "GET" && req.path == "/api/oidc/auth-query") {
    return {200, oidc_done_.value_or(R"({"error":"No authed oidc is found"})")};
  }
  if (req.method == "PUT" && req.path == "/api/audit") return {200, ""};
  // The account: no user is known unless a test scripts one.
  if (req.method == "POST" && req.path == "/api/login") return {401, R"({"error":"Wrong credentials"})"};
  if (req.method == "POST" && req.path == "/api/currentUser") return {401, ""};
  if (req.method == "POST" && req.path == "/api/logout") return {200, ""};
  if (req.method == "POST") {
    auto it = usual_post_answers().find(req.path);
    if (it != usual_post_answers().end()) return {200, it->second};
  }
  return {404, ""};
}

// Called with mu_ held.
std::optional<WebApiReply> FakeWebApiServer::account_answer(const WebApiRequest& req) {
  const auto q = query_items(req.query);
  if (req.path == "/api/ab") {
    if (req.method == "POST") {
      legacy_ab_ = req.body;
      return WebApiReply{200, ""};
    }
    return WebApiReply{200, legacy_ab_};
  }
  if (req.method == "POST" && starts_with(req.path, "/api/ab/peer/add/")) {
    // 17 is the length of "/api/ab/peer/add/": a POST for g1 appends to "/api/ab/peers?ab=g1",
    // creating the list if need be.
    lists_["/api/ab/peers?ab=" + req.path.substr(17)].items.push_back(req.body);
    return WebApiReply{200, ""};
  }
  // Must follow the add case, whose paths share this prefix. The closing slash keeps out
  // "/api/ab/peers", which is a list.
  if (starts_with(req.path, "/api/ab/peer/") || starts_with(req.path, "/api/ab/tag/")) return WebApiReply{200, ""};
  std::string key = req.path;
  if (req.path == "/api/ab/peers") key += "?ab=" + (q.count("ab") ? q.at("ab") : "");
  auto it = lists_.find(key);
  if (it == lists_.end()) return std::nullopt;
  const PagedList& l = it->second;
  auto join = [](auto from, auto to) {
    std::string out = "[";
    for (auto i = from; i != to; ++i) out += (i == from ? "" : ",") + *i;
    return out + "]";
  };
  if (!q.count("pageSize")) return WebApiReply{200, join(l.items.begin(), l.items.end())};
  // atoll gives 0 for text that is no number; the floor of 1 then makes size and page usable.
  const long long size = std::max(1LL, std::atoll(q.at("pageSize").c_str()));
  const long long page = std::max(1LL, q.count("current") ? std::atoll(q.at("current").c_str()) : 1);
  const long long total = l.total.value_or(static_cast<long long>(l.items.size()));
  std::string data;
  if (l.endless) {
    data = "[";
    for (long long i = 0; i < size; ++i) {
      // The page number in the id keeps entries distinct between pages: page 2 of size 2 holds
      // e2-0 and e2-1.
      const std::string n = "e" + std::to_string(page) + "-" + std::to_string(i);
      data += (i ? "," : "") + std::string(R"({"id":")") + n + R"(","name":")" + n + R"(","guid":")" + n + R"("})";
    }
    data += "]";
  } else {
    const auto n = static_cast<long long>(l.items.size());
    // Both ends are capped at the item count. With 5 items and size 2, page 3 covers 4 to 5, one
    // entry, and page 4 covers 5 to 5, an empty list.
    const long long from = std::min(n, (page - 1) * size), to = std::min(n, page * size);
    data = join(l.items.begin() + from, l.items.begin() + to);
  }
  return WebApiReply{200, R"({"total":)" + std::to_string(total) + R"(,"data":)" + data + "}"};
}

// Replaces the whole list, so peers added by earlier POSTs go too. The key is the request path,
// with "?ab=g1" added for the peers of book g1.
void FakeWebApiServer::set_list(const std::string& key, std::vector<std::string> items, std::optional<long long> total) {
  std::lock_guard lock(mu_);
  lists_[key] = PagedList{std::move(items), total, false};
}

void FakeWebApiServer::set_endless(const std::string& key, long long total) {
  std::lock_guard lock(mu_);
  lists_[key] = PagedList{{}, total, true};
}

std::vector<std::string> FakeWebApiServer::list(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = lists_.find(key);
  return it == lists_.end() ? std::vector<std::string>{} : it->second.items;
}

// Errors in the certificate or the socket are returned before the thread exists. The acceptor
// listens before start() returns, so a client can connect at once.
kmr_common::Result<std::unique_ptr<FakeWebApiServer>> FakeWebApiServer::start(const WebApiTls* tls) {
  std::unique_ptr<FakeWebApiServer> s(new FakeWebApiServer());
  boost::system::error_code ec;
  if (tls != nullptr) {
    s->tls_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    s->tls_->use_certificate_chain_file(tls->cert_chain.string(), ec);
    if (!ec) s->tls_->use_private_key_file(tls->key.string(), asio::ssl::context::pem, ec);
    if (ec) return kmr_common::make_error("web API fake: certificate: " + ec.message());
  }
  auto acc = std::make_shared<tcp::acceptor>(s->io_);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return kmr_common::make_error("web API fake: " + ec.message());
  s->port_ = acc->local_endpoint().port();
  FakeWebApiServer* self = s.get();
  // Spawned before the thread starts, so that run() finds work and does not return at once.
  asio::co_spawn(s->io_, accept_loop(self, acc), asio::detached);
  s->thread_ = std::thread([self] { self->io_.run(); });
  return s;
}

FakeWebApiServer::~FakeWebApiServer() { stop(); }

// Leaves held requests unanswered. joinable() makes a second call harmless, as when the destructor
// follows an explicit stop().
void FakeWebApiServer::stop() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeWebApiServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void FakeWebApiServer::script(const std::string& path, std::vector<std::string> bodies) {
  std::lock_guard lock(mu_);
  for (auto& b : bodies) scripted_[path].push_back({200, std::move(b)});
}

void FakeWebApiServer::script_replies(const std::string& path, std::vector<WebApiReply> replies) {
  std::lock_guard lock(mu_);
  for (auto& r : replies) scripted_[path].push_back(std::move(r));
}

void FakeWebApiServer::complete_oidc(std::string auth_body) {
  std::lock_guard lock(mu_);
  oidc_done_ = std::move(auth_body);
}

void FakeWebApiServer::set_hang(bool on) {
  {
    std::lock_guard lock(mu_);
    hang_ = on;
  }
  // The flag is cleared first, since a waiter that wakes while it is set waits again. The cancel
  // is posted because a timer must not be used from two threads at once.
  if (!on) asio::post(io_, [this] { hang_release_.cancel(); });
}

std::vector<std::string> FakeWebApiServer::bodies(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& r : seen_) {
    if (r.path == path) out.push_back(r.body);
  }
  return out;
}

std::vector<WebApiRequest> FakeWebApiServer::requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

std::vector<WebApiRequest> FakeWebApiServer::requests(const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<WebApiRequest> out;
  for (const auto& r : seen_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Counts over the whole log, so requests that came before the call count too and n of 0 returns at
// once. answer() notifies after each logged request.
bool FakeWebApiServer::wait_for(const std::string& path, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return arrived_.wait_for(lock, limit, [&] {
    size_t got = 0;
    for (const auto& r : seen_) got += r.path == path ? 1 : 0;
    return got >= n;
  });
}

size_t FakeWebApiServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

}  // namespace marivolte::testing
