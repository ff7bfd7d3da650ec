// What every fake server here runs on: one io_context on a thread of its
// own, a loopback listener, an accept loop that serves each connection in a
// task of its own, and the polling wait the tests block on.
//
// Lifecycle: the fake creates a FakeIoThread, spawns its loops on io, then
// calls run(); stop() (or the destructor) stops the context and joins the
// thread. run() and stop() belong to the fake's owner thread; the loops to io.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "kmr_common/base/result.hpp"

namespace veltrano::fakes {

class FakeIoThread {
 public:
  FakeIoThread() = default;
  FakeIoThread(const FakeIoThread&) = delete;
  FakeIoThread& operator=(const FakeIoThread&) = delete;
  ~FakeIoThread() { stop(); }

  void run();
  // False when it was not running (never started, or stopped already).
  bool stop();

  boost::asio::io_context io;

 private:
  std::thread thread_;
};

// 127.0.0.1 (or `ip`) on a free port, listening.
kmr_common::Result<boost::asio::ip::tcp::acceptor> loopback_listener(boost::asio::io_context& io,
                                                                     const std::string& ip = "127.0.0.1");

// Spawns serve(socket) on the acceptor's executor for each connection until
// accepting fails (the acceptor closed or the context stopped).
boost::asio::awaitable<void> accept_each(boost::asio::ip::tcp::acceptor& acc,
                                         std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)> serve);

// Whether pred() holds within max. pred may take mu itself: it is called
// unlocked, again on each notify of cv and at least every 50 ms.
bool wait_polling(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& pred,
                  std::chrono::milliseconds max);

}  // namespace veltrano::fakes
