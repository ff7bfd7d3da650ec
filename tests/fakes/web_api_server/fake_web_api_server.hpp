// The web API server for tests: plain HTTP/1.1 on 127.0.0.1 on a thread of
// its own. It records the body of every POST to /api/sysinfo, /api/heartbeat
// and /api/switch-grant and answers each with the next scripted reply of its
// path, else the server's usual answer: "SYSINFO_UPDATED", "{}" and
// {"accepted":true}. Other paths get 404. stop() or the destructor joins the
// thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace marivolte::testing {

class FakeWebApiServer {
 public:
  static kmr_common::Result<std::unique_ptr<FakeWebApiServer>> start();
  ~FakeWebApiServer();
  FakeWebApiServer(const FakeWebApiServer&) = delete;
  FakeWebApiServer& operator=(const FakeWebApiServer&) = delete;
  void stop();

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  // Queues the answers of the next requests to `path` ("/api/heartbeat").
  void script(const std::string& path, std::vector<std::string> bodies);
  // The bodies posted to `path` so far, in order.
  std::vector<std::string> bodies(const std::string& path) const;
  size_t count(const std::string& path) const { return bodies(path).size(); }

 private:
  FakeWebApiServer();
  static boost::asio::awaitable<void> serve(FakeWebApiServer* self, boost::asio::ip::tcp::socket sock);
  static boost::asio::awaitable<void> accept_loop(FakeWebApiServer* self,
                                                  std::shared_ptr<boost::asio::ip::tcp::acceptor> acc);
  std::string answer(const std::string& path, std::string body);

  boost::asio::io_context io_;
  std::thread thread_;
  uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<std::string>> scripted_;
  std::map<std::string, std::vector<std::string>> seen_;
};

}  // namespace marivolte::testing
