// A TCP echo server on 127.0.0.1 for the port-forward tests: every
// connection gets back what it sends; its own runtime on its own thread.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace marivolte::e2e {

class EchoServer {
  static constexpr auto kAsTuple = boost::asio::as_tuple(boost::asio::use_awaitable);

 public:
  EchoServer()
      : acc_(io_, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        work_(boost::asio::make_work_guard(io_)) {
    port_ = acc_.local_endpoint().port();
    boost::asio::co_spawn(io_, serve(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoServer() {
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return port_; }

 private:
  boost::asio::awaitable<void> serve() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(kAsTuple);
      if (ec) co_return;
      boost::asio::co_spawn(io_, echo(std::make_shared<boost::asio::ip::tcp::socket>(std::move(s))),
                            boost::asio::detached);
    }
  }
  static boost::asio::awaitable<void> echo(std::shared_ptr<boost::asio::ip::tcp::socket> s) {
    std::vector<char> buf(65536);
    for (;;) {
      auto [ec, n] = co_await s->async_read_some(boost::asio::buffer(buf), kAsTuple);
      if (ec) co_return;
      auto [wec, w] = co_await boost::asio::async_write(*s, boost::asio::buffer(buf.data(), n), kAsTuple);
      if (wec) co_return;
    }
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace marivolte::e2e
