#include "server/connection/unauthenticated.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "kmr_common/log/log.hpp"

namespace marivolte::server::connection {

namespace asio = boost::asio;
namespace {
const kmr_common::log::Logger logger{"vuzadozedid::server::connection"};
}  // namespace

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

void UnauthenticatedGuard::mark_keyed() {
  if (signal_ && list_) list_->mark_keyed(id_);
}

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

asio::ip::address UnauthenticatedConnections::source_of(const asio::ip::address& ip) {
  if (!ip.is_v6()) return ip;
  const auto v6 = ip.to_v6();
  if (v6.is_v4_mapped()) return v6.to_v4();
  if (v6.is_loopback()) return ip;
  auto b = v6.to_bytes();
  std::fill(b.begin() + 8, b.end(), uint8_t{0});
  return asio::ip::address_v6(b);
}

std::deque<UnauthenticatedConnections::Entry>::iterator UnauthenticatedConnections::victim_for(
    const asio::ip::address& source, size_t newcomer_count) {
  auto count_of = [&](const asio::ip::address& s) {
    const auto n = static_cast<size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.source == s; }));
    return s == source ? n + 1 : n;
  };
  // A waiting entry gives way to a source of at most its own size; a keyed
  // one only to a source smaller than its own, so a lone keyed login is
  // never pushed out and the shares only move towards equal. Among those,
  // the largest source goes first, a waiting entry before a keyed one of
  // the same size, the oldest first (strictly better replaces the best).
  auto best = entries_.end();
  size_t best_count = 0;
  bool best_keyed = true;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const size_t n = count_of(it->source);
    if (n < newcomer_count + (it->keyed ? 1 : 0)) continue;
    if (best == entries_.end() || n > best_count || (n == best_count && best_keyed && !it->keyed)) {
      best = it;
      best_count = n;
      best_keyed = it->keyed;
    }
  }
  return best;
}

std::optional<std::string> UnauthenticatedConnections::note(bool evicted) {
  ++(evicted ? evicted_ : refused_);
  const auto now = clock_->steady_now();
  if (reported_ && now - *reported_ < kReportInterval) return std::nullopt;
  reported_ = now;
  std::string line = "pre-login list full (" + std::to_string(kTotal) + " in all, " + std::to_string(kPerAddress) +
                     " per source): " + std::to_string(evicted_) + " waiting connections evicted, " +
                     std::to_string(refused_) + " refused since the last report";
  evicted_ = refused_ = 0;
  return line;
}

std::optional<UnauthenticatedGuard> UnauthenticatedConnections::admit(int32_t id, const asio::ip::address& ip) {
  const auto source = source_of(ip);
  std::optional<std::string> report;
  std::optional<UnauthenticatedGuard> out;
  {
    std::lock_guard lock(mu_);
    const auto same =
        static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.source == source; }));
    bool room = same < kPerAddress;
    if (room && entries_.size() >= kTotal) {
      auto victim = victim_for(source, same + 1);
      room = victim != entries_.end();
      if (room) {
        // Its connection closes; the entry goes now, so the list never grows.
        victim->signal->evict();
        entries_.erase(victim);
        report = note(true);
      }
    }
    if (!room) {
      report = note(false);
    } else {
      auto signal = std::make_shared<EvictionSignal>();
      entries_.push_back(Entry{id, source, false, signal});
      out = UnauthenticatedGuard(this, std::move(signal), id);
    }
  }
  if (report) KMR_LOG_WARN(logger, "{}", *report);
  return out;
}

void UnauthenticatedConnections::remove(int32_t id) {
  std::lock_guard lock(mu_);
  std::erase_if(entries_, [&](const Entry& e) { return e.id == id; });
}

void UnauthenticatedConnections::mark_keyed(int32_t id) {
  std::lock_guard lock(mu_);
  for (auto& e : entries_) {
    if (e.id == id) e.keyed = true;
  }
}

size_t UnauthenticatedConnections::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace marivolte::server::connection
