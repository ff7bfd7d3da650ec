#include "tests/fakes/http_listener/http_listener.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <thread>

namespace marivolte::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

template <class S>
class ConnectionOf final : public HttpConnection {
 public:
  explicit ConnectionOf(S& s) : s_(s) {}
  void read_until(asio::streambuf& buf, std::string_view delim, boost::system::error_code& ec) override {
    asio::read_until(s_, buf, std::string(delim), ec);
  }
  void read(asio::mutable_buffer b, boost::system::error_code& ec) override { asio::read(s_, b, ec); }
  void write(asio::const_buffer b, boost::system::error_code& ec) override { asio::write(s_, b, ec); }

 private:
  S& s_;
};

}  // namespace

struct HttpListener::Impl {
  asio::io_context io;
  tcp::acceptor acc{io};
  std::unique_ptr<asio::ssl::context> ssl;
  std::string address = "127.0.0.1";
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  Handler handler;
  std::thread thread;

  void loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(io);
      acc.accept(sock, ec);
      if (ec || stopping) return;
      if (ssl) {
        asio::ssl::stream<tcp::socket> tls(std::move(sock), *ssl);
        tls.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) {
          ConnectionOf<asio::ssl::stream<tcp::socket>> c(tls);
          handler(c);
          tls.shutdown(ec);
        }
        tls.lowest_layer().close(ec);
      } else {
        ConnectionOf<tcp::socket> c(sock);
        handler(c);
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
      }
    }
  }
};

HttpListener::HttpListener() : impl_(std::make_unique<Impl>()) {}
HttpListener::~HttpListener() { stop(); }

kmr_common::Result<std::unique_ptr<HttpListener>> HttpListener::start(const TlsFiles* tls, Handler handler,
                                                                      const std::string& address, uint16_t port) {
  std::unique_ptr<HttpListener> l(new HttpListener());
  Impl& im = *l->impl_;
  im.handler = std::move(handler);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address_v4(address, ec);
  if (ec) return kmr_common::make_error("bad listening address " + address + ": " + ec.message());
  im.address = ip.to_string();
  im.acc.open(tcp::v4(), ec);
  if (!ec) im.acc.bind(tcp::endpoint(ip, port), ec);
  if (!ec) im.acc.listen(16, ec);
  if (ec) return kmr_common::make_error(ec.message());
  if (tls != nullptr) {
    im.ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    im.ssl->use_certificate_chain_file(tls->cert_chain.string(), ec);
    if (!ec) im.ssl->use_private_key_file(tls->key.string(), asio::ssl::context::pem, ec);
    if (ec) return kmr_common::make_error(ec.message());
  }
  im.port = im.acc.local_endpoint().port();
  im.thread = std::thread([&im] { im.loop(); });
  return l;
}

void HttpListener::stop() {
  if (!impl_->thread.joinable()) return;
  impl_->stopping = true;
  // Wakes the blocking accept.
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket poke(io);
  poke.connect(tcp::endpoint(asio::ip::make_address(impl_->address), impl_->port), ec);
  impl_->thread.join();
  impl_->acc.close(ec);
}

uint16_t HttpListener::port() const { return impl_->port; }
bool HttpListener::tls() const { return impl_->ssl != nullptr; }

std::string HttpListener::base_url() const {
  return std::string(tls() ? "https" : "http") + "://" + impl_->address + ":" + std::to_string(impl_->port);
}

}  // namespace marivolte::testing
