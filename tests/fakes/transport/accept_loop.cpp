#include "accept_loop.hpp"

#include <sys/socket.h>

#include <vector>

namespace kmr_fakes {

namespace asio = boost::asio;
using asio::ip::tcp;

AcceptLoop::AcceptLoop(Serve serve) : serve_(std::move(serve)) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { run(); });
}

AcceptLoop::~AcceptLoop() { stop(); }

void AcceptLoop::run() {
  std::vector<std::thread> workers;
  // Kept open until every worker is joined, so stop() can shut them down.
  std::vector<std::shared_ptr<tcp::socket>> open;
  for (;;) {
    auto s = std::make_shared<tcp::socket>(io_);
    boost::system::error_code ec;
    acceptor_.accept(*s, ec);
    if (ec) break;
    ++connections_;
    open.push_back(s);
    workers.emplace_back([this, s] {
      serve_(*s);
      // The raw call, not the socket object's: the accept thread may shut
      // this socket down at the same moment.
      ::shutdown(s->native_handle(), SHUT_RDWR);
    });
  }
  for (auto& s : open) ::shutdown(s->native_handle(), SHUT_RDWR);
  for (auto& w : workers) w.join();
}

void AcceptLoop::stop() {
  if (!thread_.joinable()) return;
  // Wakes the blocking accept.
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  thread_.join();
  boost::system::error_code ec;
  acceptor_.close(ec);
}

std::unique_ptr<asio::ssl::context> server_tls(const std::pair<std::string, std::string>& cert_key) {
  auto tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  tls->use_certificate_chain_file(cert_key.first);
  tls->use_private_key_file(cert_key.second, asio::ssl::context::pem);
  return tls;
}

}  // namespace kmr_fakes
