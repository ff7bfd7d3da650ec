// A WebSocket server (Boost.Beast) for the WebSocket stream tests: ws, or wss
// with a certificate the test made. It echoes every message with its type;
// with greet_text it also sends the text "hello" on connecting and after each
// echo. With http_status it answers the upgrade request with that status.
// Counts accepted TCP connections. Own thread from construction to stop().
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace kmr_fakes {

class AcceptLoop;

struct WsServerOptions {
  std::optional<std::pair<std::string, std::string>> tls_cert_key;
  bool greet_text = false;
  int http_status = 0;
};

class WsServer {
 public:
  explicit WsServer(WsServerOptions opts);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;
  uint16_t port() const;
  int connections() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  // Last: its threads use impl_ until it has stopped.
  std::unique_ptr<AcceptLoop> loop_;
};

}  // namespace kmr_fakes
