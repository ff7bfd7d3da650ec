#include "fake_web_api_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wzero-as-null-pointer-constant"
#endif

namespace marivolte::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

const std::map<std::string, std::string>& usual_answers() {
  static const std::map<std::string, std::string> m{
      {"/api/sysinfo", "SYSINFO_UPDATED"}, {"/api/heartbeat", "{}"}, {"/api/switch-grant", R"({"accepted":true})"}};
  return m;
}

}  // namespace

FakeWebApiServer::FakeWebApiServer() = default;

asio::awaitable<void> FakeWebApiServer::serve(FakeWebApiServer* self, tcp::socket sock) {
  boost::beast::flat_buffer buf;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(std::uint64_t{1} << 20);
    auto [rec, got] = co_await http::async_read(sock, buf, parser, asio::as_tuple(asio::use_awaitable));
    (void)got;
    if (rec) co_return;
    auto req = parser.release();
    const std::string path(req.target());
    http::response<http::string_body> res;
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (req.method() == http::verb::post && usual_answers().contains(path)) {
      res.result(http::status::ok);
      res.body() = self->answer(path, std::move(req.body()));
    } else {
      res.result(http::status::not_found);
    }
    res.set(http::field::content_type, "text/plain");
    res.prepare_payload();
    auto [wec, n] = co_await http::async_write(sock, res, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (wec || !res.keep_alive()) co_return;
  }
}

asio::awaitable<void> FakeWebApiServer::accept_loop(FakeWebApiServer* self, std::shared_ptr<tcp::acceptor> acc) {
  for (;;) {
    auto [aec, sock] = co_await acc->async_accept(asio::as_tuple(asio::use_awaitable));
    if (aec) co_return;
    asio::co_spawn(acc->get_executor(), serve(self, std::move(sock)), asio::detached);
  }
}

std::string FakeWebApiServer::answer(const std::string& path, std::string body) {
  std::lock_guard lock(mu_);
  seen_[path].push_back(std::move(body));
  auto& q = scripted_[path];
  if (!q.empty()) {
    std::string a = std::move(q.front());
    q.pop_front();
    return a;
  }
  return usual_answers().at(path);
}

kmr_common::Result<std::unique_ptr<FakeWebApiServer>> FakeWebApiServer::start() {
  std::unique_ptr<FakeWebApiServer> s(new FakeWebApiServer());
  boost::system::error_code ec;
  auto acc = std::make_shared<tcp::acceptor>(s->io_);
  const tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return kmr_common::make_error("web API fake: " + ec.message());
  s->port_ = acc->local_endpoint().port();
  FakeWebApiServer* self = s.get();
  asio::co_spawn(s->io_, accept_loop(self, acc), asio::detached);
  s->thread_ = std::thread([self] { self->io_.run(); });
  return s;
}

FakeWebApiServer::~FakeWebApiServer() { stop(); }

void FakeWebApiServer::stop() {
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeWebApiServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeWebApiServer::script(const std::string& path, std::vector<std::string> bodies) {
  std::lock_guard lock(mu_);
  for (auto& b : bodies) scripted_[path].push_back(std::move(b));
}

std::vector<std::string> FakeWebApiServer::bodies(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = seen_.find(path);
  return it == seen_.end() ? std::vector<std::string>() : it->second;
}

}  // namespace marivolte::testing
