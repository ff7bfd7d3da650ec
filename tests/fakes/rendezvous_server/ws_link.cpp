/*
 * Carries whole binary messages over a WebSocket and runs the listener that accepts such links.
 * write() only queues a frame and wakes the link's writer coroutine, so one websocket write is in
 * flight at a time. The queue and the closed flag have no lock, so write() and close() must run on
 * the link's executor.
 */
#include "tests/fakes/rendezvous_server/ws_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

namespace veltrano::fakes {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The timer serves as a wake-up signal: it is set never to expire, and cancelling it ends the
// wait.
WsLink::WsLink(tcp::socket s) : ws_(std::move(s)), wake_(ws_.get_executor(), asio::steady_timer::time_point::max()) {}

asio::awaitable<std::shared_ptr<WsLink>> WsLink::accept(tcp::socket s) {
  auto link = std::make_shared<WsLink>(std::move(s));
  auto [ec] = co_await link->ws_.async_accept(kTuple);
  if (ec) co_return nullptr;
  link->ws_.binary(true);
  // Started only after the handshake succeeded, since no message may be written before it.
  asio::co_spawn(link->ws_.get_executor(), link->writer(), asio::detached);
  co_return link;
}

asio::awaitable<std::optional<kmr_common::Bytes>> WsLink::read() {
  boost::beast::flat_buffer buf;
  auto [ec, n] = co_await ws_.async_read(buf, kTuple);
  (void)n;
  if (ec) co_return std::nullopt;
  const auto* p = static_cast<const uint8_t*>(buf.data().data());
  co_return kmr_common::Bytes(std::vector<uint8_t>(p, p + buf.data().size()));
}

void WsLink::write(kmr_common::Bytes frame) {
  out_.push_back(std::move(frame));
  // If the writer is busy sending, this cancels nothing; it finds the frame when it checks the
  // queue again.
  wake_.cancel();
}

void WsLink::close() {
  closed_ = true;
  boost::system::error_code ec;
  boost::beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
  boost::beast::get_lowest_layer(ws_).close(ec);
  wake_.cancel();
}

asio::awaitable<void> WsLink::writer() {
  // Holds the link alive while the writer is suspended, even after its other owners let go.
  auto self = shared_from_this();
  while (!closed_) {
    if (out_.empty()) {
      wake_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await wake_.async_wait(kTuple);
      continue;
    }
    kmr_common::Bytes next = std::move(out_.front());
    out_.pop_front();
    auto [ec, n] = co_await ws_.async_write(asio::buffer(next.data(), next.size()), kTuple);
    (void)n;
    if (ec) co_return;
  }
}

kmr_common::Status WsListener::start(Serve serve) {
  // A port below 3 is given up for a new listener, at most 16 times.
  for (int attempt = 0; attempt < 16 && port_ < 3; ++attempt) {
    auto acc = loopback_listener(loop_.io);
    if (!acc.ok()) return kmr_common::Error{acc.error()};
    acc_ = std::move(acc).value();
    port_ = acc_.local_endpoint().port();
  }
  if (port_ < 3) return kmr_common::make_error("no usable loopback port");
  asio::co_spawn(loop_.io, accept_each(acc_, std::move(serve)), asio::detached);
  loop_.run();
  return kmr_common::ok_status();
}

void WsListener::stop() {
  if (!loop_.stop()) return;
  boost::system::error_code ec;
  acc_.close(ec);
}

}  // namespace veltrano::fakes
