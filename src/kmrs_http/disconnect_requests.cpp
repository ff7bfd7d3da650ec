#include "kmrs_http/disconnect_requests.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace marivolte::kmrs_http {

namespace asio = boost::asio;

boost::asio::awaitable<std::optional<DisconnectList>> DisconnectReceiver::next() {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    std::shared_ptr<Doorbell> bell;
    {
      std::lock_guard lock(mu_);
      if (!pending_.empty()) {
        DisconnectList ids = std::move(pending_.front());
        pending_.pop_front();
        co_return ids;
      }
      if (closed_) co_return std::nullopt;
      // One ring is enough: every wake-up rereads the queue.
      if (!doorbell_) doorbell_ = std::make_shared<Doorbell>(ex, 1);
      bell = doorbell_;
    }
    (void)co_await bell->async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

void DisconnectReceiver::close() {
  std::shared_ptr<Doorbell> bell;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    bell = doorbell_;
  }
  if (bell) (void)bell->try_send(boost::system::error_code{});
}

void DisconnectReceiver::push(const DisconnectList& ids) {
  std::shared_ptr<Doorbell> bell;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (pending_.size() >= kDisconnectBacklog) pending_.pop_front();
    pending_.push_back(ids);
    bell = doorbell_;
  }
  if (bell) (void)bell->try_send(boost::system::error_code{});
}

std::shared_ptr<DisconnectReceiver> DisconnectBroadcast::subscribe() {
  auto r = std::make_shared<DisconnectReceiver>();
  std::lock_guard lock(mu_);
  std::erase_if(receivers_, [](const auto& w) { return w.expired(); });
  receivers_.push_back(r);
  return r;
}

void DisconnectBroadcast::send(const DisconnectList& ids) {
  std::vector<std::shared_ptr<DisconnectReceiver>> live;
  {
    std::lock_guard lock(mu_);
    std::erase_if(receivers_, [](const auto& w) { return w.expired(); });
    for (auto& w : receivers_) {
      if (auto r = w.lock()) live.push_back(std::move(r));
    }
  }
  // Outside the broadcast's lock: never holds two locks at once.
  for (auto& r : live) r->push(ids);
}

}  // namespace marivolte::kmrs_http
