#include "client/stop_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marivolte::client {

namespace asio = boost::asio;

std::shared_ptr<StopSignal> StopSignal::make(const asio::any_io_executor& ex) {
  auto s = std::shared_ptr<StopSignal>(new StopSignal(ex));
  s->wake_.expires_at(asio::steady_timer::time_point::max());
  return s;
}

void StopSignal::fire() {
  if (fired_.exchange(true)) return;
  asio::post(wake_.get_executor(), [self = shared_from_this()] { self->wake_.cancel(); });
}

asio::awaitable<void> StopSignal::wait() {
  // A cancelled wait with the flag still clear is the awaiting operation
  // being cancelled (the other branch of a race won): hand it back.
  while (!fired_.load()) {
    auto [ec] = co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    if (fired_.load()) break;
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    if (!ec) wake_.expires_at(asio::steady_timer::time_point::max());
  }
}

}  // namespace marivolte::client
