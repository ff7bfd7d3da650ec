#include "ws_server.hpp"

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <mutex>
#include <vector>

namespace kmr_fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

struct WsServer::Impl {
  WsServerOptions opts;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> tls;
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
    res.prepare_payload();
    http::write(s, res, ec);
    return;
  }
  websocket::stream<S&> ws(s);
  ws.accept(ec);
  if (ec) return;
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
  if (impl_->opts.tls_cert_key) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->opts.tls_cert_key->first);
    impl_->tls->use_private_key_file(impl_->opts.tls_cert_key->second, asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this] {
    std::vector<std::thread> workers;
    std::vector<std::shared_ptr<tcp::socket>> open;
    for (;;) {
      auto s = std::make_shared<tcp::socket>(impl_->io);
      boost::system::error_code ec;
      impl_->acceptor.accept(*s, ec);
      if (ec) break;
      ++connections_;
      open.push_back(s);
      workers.emplace_back([this, s] {
        if (impl_->tls) {
          asio::ssl::stream<tcp::socket&> t(*s, *impl_->tls);
          boost::system::error_code hec;
          t.handshake(asio::ssl::stream_base::server, hec);
          if (!hec) serve(t, impl_->opts);
        } else {
          serve(*s, impl_->opts);
        }
        ::shutdown(s->native_handle(), SHUT_RDWR);
      });
    }
    for (auto& s : open) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& w : workers) w.join();
  });
}

WsServer::~WsServer() { stop(); }

void WsServer::stop() {
  if (!thread_.joinable()) return;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  thread_.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace kmr_fakes
