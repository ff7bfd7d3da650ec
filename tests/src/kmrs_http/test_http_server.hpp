// A small HTTP/1.1 server for tests on 127.0.0.1: plain, or TLS with a
// certificate made at test time by a test CA (the CA's file is what
// SSL_CERT_FILE points the client at). Answers each request with the
// scripted status, headers and body and records what it got. One connection
// at a time, one request per connection. Runs on its own thread; stop() or
// the destructor joins it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace marivolte::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct CannedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// A CA and a server certificate for 127.0.0.1 (and `dns_name` when given),
// made with the openssl tool.
struct TestPki {
  std::filesystem::path dir;
  std::filesystem::path ca_cert, server_cert, server_key;
  static kmr_common::Result<TestPki> make(const std::filesystem::path& dir, const std::string& dns_name = "");
};

class TestHttpServer {
 public:
  // tls: serve HTTPS with the given PKI; on `address` and `port` (0: any free one).
  static kmr_common::Result<std::unique_ptr<TestHttpServer>> start(const TestPki* tls = nullptr,
                                                                   const std::string& address = "127.0.0.1",
                                                                   uint16_t port = 0);
  ~TestHttpServer();
  void stop();
  uint16_t port() const { return port_; }
  std::string base_url() const;
  void respond(CannedResponse r);
  std::vector<SeenRequest> requests() const;

 private:
  struct Impl;
  TestHttpServer();
  uint16_t port_ = 0;
  bool tls_ = false;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marivolte::testing
