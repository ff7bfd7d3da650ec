// The accept loop of the scripted HTTP fakes: a listener on 127.0.0.1 with a
// system-chosen port, plain or TLS with a certificate the test made, one
// connection at a time on an owned thread. Each connection is handed to the
// fake's own request handler; stop() wakes the blocking accept and joins.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"

namespace marivolte::testing {

// One accepted connection, plain or TLS, as the request handlers use it.
class HttpConnection {
 public:
  virtual ~HttpConnection() = default;
  virtual void read_until(boost::asio::streambuf& buf, std::string_view delim, boost::system::error_code& ec) = 0;
  virtual void read(boost::asio::mutable_buffer b, boost::system::error_code& ec) = 0;
  virtual void write(boost::asio::const_buffer b, boost::system::error_code& ec) = 0;
};

struct TlsFiles {
  std::filesystem::path cert_chain, key;
};

class HttpListener {
 public:
  using Handler = std::function<void(HttpConnection&)>;
  // `tls` null: plain HTTP. On `address` (a loopback IPv4 address) and
  // `port`, 0 for one the system picks.
  static kmr_common::Result<std::unique_ptr<HttpListener>> start(const TlsFiles* tls, Handler handler,
                                                                 const std::string& address = "127.0.0.1",
                                                                 uint16_t port = 0);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;
  void stop();
  uint16_t port() const;
  bool tls() const;
  std::string base_url() const;

 private:
  struct Impl;
  HttpListener();
  std::unique_ptr<Impl> impl_;
};

}  // namespace marivolte::testing
