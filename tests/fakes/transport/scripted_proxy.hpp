// Test peers for the proxy and TLS code.
//
// ScriptedProxy: an HTTP CONNECT proxy (optionally behind TLS) that answers
// every request with a fixed response, records each request head and counts
// accepted TCP connections; after a 200 answer it echoes the tunnel's bytes,
// so the echo stands for the target. It runs on its own thread from start()
// until stop() (or destruction), on 127.0.0.1 only.
//
// ChildProcess: a Debian proxy server (microsocks, tinyproxy) started by a
// test; killed by its pid and reaped when stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kmr_fakes {

class AcceptLoop;

struct ScriptedProxyOptions {
  // Empty: answer nothing and hold the connection.
  std::string response = "HTTP/1.1 200 Connection established\r\n\r\n";
  // PEM files of a server certificate and key: TLS in front of the proxy.
  std::optional<std::pair<std::string, std::string>> tls_cert_key;
  // Close the connection without an answer after reading the head.
  bool close_after_head = false;
};

class ScriptedProxy {
 public:
  explicit ScriptedProxy(ScriptedProxyOptions opts);
  ~ScriptedProxy();
  ScriptedProxy(const ScriptedProxy&) = delete;
  ScriptedProxy& operator=(const ScriptedProxy&) = delete;

  uint16_t port() const;
  int connections() const;
  std::vector<std::string> requests() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  // Last: its threads use the members above until it has stopped.
  std::unique_ptr<AcceptLoop> loop_;
};

// A loopback TCP port free at the time of the call.
uint16_t free_port();
// Waits (bounded) until 127.0.0.1:port accepts connections.
bool wait_for_port(uint16_t port);

class ChildProcess {
 public:
  // Runs argv[0] from PATH; nothing when it cannot be started.
  static std::optional<ChildProcess> start(const std::vector<std::string>& argv);
  ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess() { stop(); }
  void stop();

 private:
  explicit ChildProcess(int pid) : pid_(pid) {}
  int pid_ = -1;
};

// A real proxy on 127.0.0.1:`port`, accepting connections once returned:
// "socks5" is microsocks; "http" is tinyproxy, its configuration written into
// `dir`, letting CONNECT reach only `connect_port` when one is given. Nothing
// when it cannot be started or does not listen.
std::optional<ChildProcess> start_real_proxy(const std::string& kind, uint16_t port, const std::string& dir,
                                             std::optional<uint16_t> connect_port = std::nullopt);

// A self-signed certificate for 127.0.0.1 and localhost in dir; (cert, key) paths.
std::optional<std::pair<std::string, std::string>> make_self_signed_cert(const std::string& dir);

// A test CA (dir/ca.pem) and a certificate it signed for the given
// subjectAltName (such as "DNS:other.example.test"); (cert, key) paths.
std::optional<std::pair<std::string, std::string>> make_ca_signed_cert(const std::string& dir,
                                                                       const std::string& alt_name);

}  // namespace kmr_fakes
