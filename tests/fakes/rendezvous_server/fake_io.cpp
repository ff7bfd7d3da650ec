#include "tests/fakes/rendezvous_server/fake_io.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace veltrano::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;

void FakeIoThread::run() {
  thread_ = std::thread([this] { io.run(); });
}

bool FakeIoThread::stop() {
  if (!thread_.joinable()) return false;
  io.stop();
  thread_.join();
  return true;
}

kmr_common::Result<tcp::acceptor> loopback_listener(asio::io_context& io, const std::string& ip) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(ip, ec);
  if (ec) return kmr_common::make_error("bad listen address " + ip + ": " + ec.message());
  tcp::acceptor acc(io);
  acc.open(addr.is_v4() ? tcp::v4() : tcp::v6(), ec);
  if (!ec) acc.bind(tcp::endpoint(addr, 0), ec);
  if (!ec) acc.listen(128, ec);
  if (ec) return kmr_common::make_error(ec.message());
  return acc;
}

asio::awaitable<void> accept_each(tcp::acceptor& acc, std::function<asio::awaitable<void>(tcp::socket)> serve) {
  for (;;) {
    auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acc.get_executor(), serve(std::move(s)), asio::detached);
  }
}

bool wait_polling(std::mutex& mu, std::condition_variable& cv, const std::function<bool()>& pred,
                  std::chrono::milliseconds max) {
  const auto until = std::chrono::steady_clock::now() + max;
  for (;;) {
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return pred();
    std::unique_lock lk(mu);
    cv.wait_until(lk, std::min(until, now + std::chrono::milliseconds(50)));
  }
}

}  // namespace veltrano::fakes
