// Hand-offs between a connection's queues and the loops that race them.
//
// A loop that races a channel receive against other waits cancels the
// receive whenever another branch wins. Boost.Asio 1.81 then leaves a
// buffered channel refusing try_send (it resets the channel to the state of
// an unbuffered one), which would drop every later item of the queue. So the
// queues (buffered, filled with try_send from any thread) are drained by a
// pump that is never cancelled, into an unbuffered hand-off; only hand-offs
// are raced, and an unbuffered channel has no state to lose.
//
// Lifecycle: the loop's owner spawns one pump per queue and, when it is done,
// closes the queue and ends the hand-off; the pump then ends at once.
// Threading: the channels are concurrent; the pump runs on the owner's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

namespace marivolte::server::connection {

template <class Channel>
std::shared_ptr<Channel> make_hand_off(const boost::asio::any_io_executor& ex) {
  return std::make_shared<Channel>(ex, 0);
}

// Moves items from `from` to `to` until either is closed; closes `to` when
// `from` ends.
template <class Channel>
boost::asio::awaitable<void> pump(std::shared_ptr<Channel> from, std::shared_ptr<Channel> to) {
  namespace asio = boost::asio;
  for (;;) {
    auto [ec, item] = co_await from->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [sent] = co_await to->async_send(boost::system::error_code(), std::move(item), asio::as_tuple(asio::use_awaitable));
    if (sent) co_return;
  }
  to->close();
}

// Like pump(), but hands over what waits in `from` in batches of up to
// `max_items`: a busy queue then costs the racing loop one wake-up per batch
// instead of one per item, and the order stays the queue's.
template <class From, class To>
boost::asio::awaitable<void> pump_batches(std::shared_ptr<From> from, std::shared_ptr<To> to, size_t max_items) {
  namespace asio = boost::asio;
  for (;;) {
    auto [ec, item] = co_await from->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    std::vector<decltype(item)> batch;
    batch.push_back(std::move(item));
    while (batch.size() < max_items && from->try_receive([&](boost::system::error_code e, decltype(item) more) {
      if (!e) batch.push_back(std::move(more));
    })) {
    }
    auto [sent] = co_await to->async_send(boost::system::error_code(), std::move(batch), asio::as_tuple(asio::use_awaitable));
    if (sent) co_return;
  }
  to->close();
}

// Ends the hand-off and a pump waiting to send on it.
template <class Channel>
void end_hand_off(Channel& h) {
  h.cancel();
  h.close();
}

}  // namespace marivolte::server::connection
