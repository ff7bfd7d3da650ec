// A TCP relay on 127.0.0.1 in front of a local port that keeps a copy of
// every byte it passes, each direction apart: what anyone on the path of a
// connection would read. Runs on a thread of its own until destroyed.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/as_tuple.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace marivolte::e2e {

class TcpTap {
 public:
  explicit TcpTap(uint16_t target)
      : target_(target), acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TcpTap() {
    io_.stop();
    thread_.join();
  }
  TcpTap(const TcpTap&) = delete;
  TcpTap& operator=(const TcpTap&) = delete;

  uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // Everything sent towards the target, and back, so far.
  std::string to_target() const {
    std::lock_guard g(mu_);
    return up_;
  }
  std::string from_target() const {
    std::lock_guard g(mu_);
    return down_;
  }

 private:
  using tcp = boost::asio::ip::tcp;
  // Enough for any session a test runs; beyond it bytes pass unrecorded.
  static constexpr size_t kMaxKept = size_t{256} << 20;

  boost::asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, client] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      auto c = std::make_shared<tcp::socket>(std::move(client));
      auto t = std::make_shared<tcp::socket>(io_);
      boost::system::error_code cec;
      t->connect({boost::asio::ip::make_address("127.0.0.1"), target_}, cec);
      if (cec) continue;
      boost::asio::co_spawn(io_, pump(c, t, &up_), boost::asio::detached);
      boost::asio::co_spawn(io_, pump(t, c, &down_), boost::asio::detached);
    }
  }
  boost::asio::awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to,
                                    std::string* kept) {
    std::array<char, 65536> buf{};
    for (;;) {
      auto [rec, n] = co_await from->async_read_some(boost::asio::buffer(buf),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
      if (rec) break;
      {
        std::lock_guard g(mu_);
        if (kept->size() + n <= kMaxKept) kept->append(buf.data(), n);
      }
      auto [wec, w] = co_await boost::asio::async_write(*to, boost::asio::buffer(buf.data(), n),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)w;
      if (wec) break;
    }
    boost::system::error_code ec;
    to->shutdown(tcp::socket::shutdown_send, ec);
  }

  uint16_t target_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string up_, down_;
};

}  // namespace marivolte::e2e
