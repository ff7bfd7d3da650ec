// The accept loop the transport fakes share.
//
// AcceptLoop listens on 127.0.0.1 (a free port) and accepts on its own thread
// from construction until stop(); each accepted connection is served,
// blocking, on a worker thread of its own (the fakes see few connections), and
// is shut down when serve returns. stop() wakes the accept, shuts every
// accepted socket down, which ends the workers' blocking reads, and joins all
// threads; the destructor stops. serve may run on several workers at once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace kmr_fakes {

class AcceptLoop {
 public:
  using Serve = std::function<void(boost::asio::ip::tcp::socket&)>;
  explicit AcceptLoop(Serve serve);
  ~AcceptLoop();
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  uint16_t port() const { return port_; }
  // Accepted TCP connections so far.
  int connections() const { return connections_.load(); }
  void stop();

 private:
  void run();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  Serve serve_;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A TLS server context from PEM files: (certificate chain, private key).
std::unique_ptr<boost::asio::ssl::context> server_tls(const std::pair<std::string, std::string>& cert_key);

// serve(s), or serve on a TLS stream over s once the server handshake
// succeeded when tls is set; a failed handshake serves nothing.
template <class F>
void serve_plain_or_tls(boost::asio::ip::tcp::socket& s, boost::asio::ssl::context* tls, F&& serve) {
  if (tls == nullptr) {
    serve(s);
    return;
  }
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket&> t(s, *tls);
  boost::system::error_code ec;
  t.handshake(boost::asio::ssl::stream_base::server, ec);
  if (!ec) serve(t);
}

}  // namespace kmr_fakes
