#include "tests/fakes/file_server/file_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <istream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

namespace marivolte::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

struct FileServer::Impl {
  asio::io_context io;
  tcp::acceptor acc{io};
  std::unique_ptr<asio::ssl::context> ssl;
  uint16_t port = 0;
  std::thread thread;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  // A stall is active while entered > released; release() ends the active one only.
  int stalls_entered = 0;
  int stalls_released = 0;
  std::map<std::string, FileRoute> routes;
  std::vector<std::string> seen;

  template <class S>
  void serve(S& s) {
    boost::system::error_code ec;
    asio::streambuf buf;
    asio::read_until(s, buf, "\r\n\r\n", ec);
    if (ec) return;
    std::istream in(&buf);
    std::string line, method, target;
    std::getline(in, line);
    std::istringstream(line) >> method >> target;
    FileRoute r;
    {
      std::lock_guard g(mu);
      seen.push_back(method + " " + target);
      auto it = routes.find(target);
      if (it != routes.end()) {
        r = it->second;
      } else {
        r.status = 404;
        r.body = "<h1>Not Found</h1>";
      }
    }
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " Scripted\r\nConnection: close\r\n";
    if (!r.close_delimited) head += "Content-Length: " + r.content_length.value_or(std::to_string(r.body.size())) + "\r\n";
    head += "\r\n";
    asio::write(s, asio::buffer(head), ec);
    if (ec || method == "HEAD") return;
    const size_t first = std::min(r.body.size(), r.stall_after.value_or(r.body.size()));
    asio::write(s, asio::buffer(r.body.data(), first), ec);
    if (ec) return;
    if (r.stall_after) {
      std::unique_lock g(mu);
      const int mine = ++stalls_entered;
      cv.wait(g, [&] { return stopping || stalls_released >= mine; });
      if (stopping) return;
    }
    asio::write(s, asio::buffer(r.body.data() + first, r.body.size() - first), ec);
  }

  void loop() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(io);
      acc.accept(sock, ec);
      {
        std::lock_guard g(mu);
        if (stopping) return;
      }
      if (ec) return;
      if (ssl) {
        asio::ssl::stream<tcp::socket> tls(std::move(sock), *ssl);
        tls.handshake(asio::ssl::stream_base::server, ec);
        if (!ec) {
          serve(tls);
          tls.shutdown(ec);
        }
        tls.lowest_layer().close(ec);
      } else {
        serve(sock);
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
      }
    }
  }
};

FileServer::FileServer() : impl_(std::make_unique<Impl>()) {}
FileServer::~FileServer() { stop(); }

kmr_common::Result<std::unique_ptr<FileServer>> FileServer::start(const ServerCert* tls) {
  std::unique_ptr<FileServer> s(new FileServer());
  Impl& im = *s->impl_;
  boost::system::error_code ec;
  im.acc.open(tcp::v4(), ec);
  if (!ec) im.acc.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), ec);
  if (!ec) im.acc.listen(16, ec);
  if (ec) return kmr_common::make_error(ec.message());
  if (tls != nullptr) {
    im.ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    im.ssl->use_certificate_chain_file(tls->cert.string(), ec);
    if (!ec) im.ssl->use_private_key_file(tls->key.string(), asio::ssl::context::pem, ec);
    if (ec) return kmr_common::make_error(ec.message());
  }
  im.port = im.acc.local_endpoint().port();
  im.thread = std::thread([&im] { im.loop(); });
  return s;
}

void FileServer::stop() {
  if (!impl_->thread.joinable()) return;
  {
    std::lock_guard g(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // Wakes the blocking accept.
  boost::system::error_code ec;
  asio::io_context io;
  tcp::socket poke(io);
  poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl_->port), ec);
  impl_->thread.join();
  impl_->acc.close(ec);
}

std::string FileServer::base_url() const {
  return std::string(impl_->ssl ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

void FileServer::route(const std::string& path, FileRoute r) {
  std::lock_guard g(impl_->mu);
  impl_->routes[path] = std::move(r);
}

void FileServer::release() {
  {
    std::lock_guard g(impl_->mu);
    impl_->stalls_released = impl_->stalls_entered;
  }
  impl_->cv.notify_all();
}

std::vector<std::string> FileServer::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->seen;
}

bool FileServer::wait_stalled(int max_polls) const {
  for (int i = 0; i < max_polls; ++i) {
    {
      std::lock_guard g(impl_->mu);
      if (impl_->stalls_entered > impl_->stalls_released) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace marivolte::testing
