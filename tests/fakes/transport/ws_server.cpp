/*
 * Each accepted connection is handed to serve(), over TLS or plain according to whether a
 * certificate was given. serve() either refuses the upgrade with a fixed HTTP status or echoes
 * messages until an error or a close ends it. Options and the TLS context sit in impl_ and are
 * read while the loop runs, so the constructor fills them before it creates the loop.
 */
#include "ws_server.hpp"

#include "accept_loop.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace kmr_fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

struct WsServer::Impl {
  WsServerOptions opts;
  std::unique_ptr<asio::ssl::context> tls;
};

namespace {

template <class S>
void serve(S& s, const WsServerOptions& opts) {
  boost::system::error_code ec;
  if (opts.http_status != 0) {
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(s, buf, req, ec);
    if (ec) return;
    http::response<http::string_body> res{static_cast<http::status>(opts.http_status), 11};
    if (opts.http_status >= 300 && opts.http_status < 400) res.set(http::field::location, "http://127.0.0.1/");
    // Gives the empty body its Content-Length, so the client knows where the response ends.
    res.prepare_payload();
    http::write(s, res, ec);
    return;
  }
  websocket::stream<S&> ws(s);
  ws.accept(ec);
  if (ec) return;
  // Shares ec with the loop below and leaves it untouched when greet_text is off, so the check
  // after it still holds.
  auto greet = [&] {
    if (!opts.greet_text) return;
    ws.text(true);
    ws.write(asio::buffer(std::string_view("hello")), ec);
  };
  greet();
  for (;;) {
    beast::flat_buffer buf;
    ws.read(buf, ec);
    if (ec) return;
    ws.text(ws.got_text());
    ws.write(buf.data(), ec);
    if (ec) return;
    greet();
    if (ec) return;
  }
}

}  // namespace

WsServer::WsServer(WsServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  if (impl_->opts.tls_cert_key) impl_->tls = server_tls(*impl_->opts.tls_cert_key);
  loop_ = std::make_unique<AcceptLoop>(
      [this](tcp::socket& s) { serve_plain_or_tls(s, impl_->tls.get(), [&](auto& stream) { serve(stream, impl_->opts); }); });
}

WsServer::~WsServer() { stop(); }

void WsServer::stop() { loop_->stop(); }
uint16_t WsServer::port() const { return loop_->port(); }
int WsServer::connections() const { return loop_->connections(); }

}  // namespace kmr_fakes
