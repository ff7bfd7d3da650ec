#include "server/connection/unauthenticated.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace marivolte::server::connection {

namespace asio = boost::asio;

struct EvictionSignal::Waiter {
  explicit Waiter(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

void EvictionSignal::evict() {
  if (evicted_.exchange(true)) return;
  std::vector<std::weak_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) {
    auto s = w.lock();
    if (!s) continue;
    // Moving the expiry into the past both ends a pending wait and makes a
    // wait that has not started yet complete at once.
    asio::post(s->timer.get_executor(), [s] { s->timer.expires_at(asio::steady_timer::time_point::min()); });
  }
}

asio::awaitable<void> EvictionSignal::wait() {
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    std::erase_if(waiters_, [](const std::weak_ptr<Waiter>& x) { return x.expired(); });
    waiters_.push_back(w);
  }
  // Checked after registering: an eviction in between either sees the waiter
  // or set the flag first.
  if (evicted_.load()) co_return;
  // Ends on the eviction (expiry moved into the past) or when the awaiting
  // operation is cancelled (the loop's race picked another branch).
  boost::system::error_code ec;
  co_await w->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

UnauthenticatedGuard::UnauthenticatedGuard(UnauthenticatedGuard&& o) noexcept
    : list_(o.list_), signal_(std::move(o.signal_)), id_(o.id_) {
  o.list_ = nullptr;
}

UnauthenticatedGuard& UnauthenticatedGuard::operator=(UnauthenticatedGuard&& o) noexcept {
  if (this != &o) {
    release();
    list_ = o.list_;
    signal_ = std::move(o.signal_);
    id_ = o.id_;
    o.list_ = nullptr;
  }
  return *this;
}

UnauthenticatedGuard::~UnauthenticatedGuard() { release(); }

void UnauthenticatedGuard::release() {
  if (signal_ && list_) list_->remove(id_);
  signal_.reset();
  list_ = nullptr;
}

asio::awaitable<void> UnauthenticatedGuard::wait_evicted() const {
  if (!signal_) {
    // An empty guard never completes; only the caller's cancellation ends this.
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    co_return;
  }
  auto s = signal_;  // the guard may be moved while we wait
  co_await s->wait();
}

UnauthenticatedConnections& UnauthenticatedConnections::global() {
  static UnauthenticatedConnections list;
  return list;
}

std::optional<UnauthenticatedGuard> UnauthenticatedConnections::admit(int32_t id, const asio::ip::address& ip) {
  std::lock_guard lock(mu_);
  const auto same = std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.ip == ip; });
  if (static_cast<size_t>(same) >= kPerAddress) return std::nullopt;
  if (entries_.size() >= kTotal) {
    // The oldest leaves (its connection removes the entry); the newcomer may retry.
    entries_.front().signal->evict();
    return std::nullopt;
  }
  auto signal = std::make_shared<EvictionSignal>();
  entries_.push_back(Entry{id, ip, signal});
  return UnauthenticatedGuard(this, std::move(signal), id);
}

void UnauthenticatedConnections::remove(int32_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
}

size_t UnauthenticatedConnections::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace marivolte::server::connection
