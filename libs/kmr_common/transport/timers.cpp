#include "kmr_common/transport/timers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>

namespace kmr_common {

namespace asio = boost::asio;

namespace {

// Longer than any wait that can pass in practice: treated as "never".
constexpr uint64_t kNeverMs = uint64_t{1} << 52;

class SteadyTimers final : public Timers {
 public:
  asio::awaitable<void> wait(uint64_t ms) override {
    asio::steady_timer t(co_await asio::this_coro::executor);
    if (ms >= kNeverMs)
      t.expires_at(asio::steady_timer::time_point::max());
    else
      t.expires_after(std::chrono::milliseconds(ms));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  asio::awaitable<void> wait_for(std::chrono::nanoseconds d) override {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::max(d, std::chrono::nanoseconds(0)));
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
};

}  // namespace

asio::awaitable<void> Timers::wait_for(std::chrono::nanoseconds d) {
  const auto ms = d.count() <= 0 ? 0 : std::chrono::ceil<std::chrono::milliseconds>(d).count();
  co_await wait(static_cast<uint64_t>(ms));
}

Timers& steady_timers() {
  static SteadyTimers* t = new SteadyTimers;  // never destroyed: used during exit
  return *t;
}

struct ManualTimers::Entry {
  explicit Entry(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
  uint64_t deadline_ms = 0;
};

asio::awaitable<void> ManualTimers::wait(uint64_t ms) {
  auto entry = std::make_shared<Entry>(co_await asio::this_coro::executor);
  bool due;
  {
    std::lock_guard g(mu_);
    entry->deadline_ms = ms >= kNeverMs ? UINT64_MAX : now_ms_ + ms;
    due = entry->deadline_ms <= now_ms_;
    if (!due) entries_.push_back(entry);
  }
  if (due) co_return;
  // Ends by advance() cancelling it, or by the awaiting operation's cancellation.
  co_await entry->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard g(mu_);
  std::erase(entries_, entry);
}

void ManualTimers::advance(std::chrono::milliseconds d) {
  std::vector<std::shared_ptr<Entry>> due;
  {
    std::lock_guard g(mu_);
    now_ms_ += static_cast<uint64_t>(std::max<int64_t>(0, d.count()));
    for (auto& e : entries_)
      if (e->deadline_ms <= now_ms_) due.push_back(e);
    std::erase_if(entries_, [&](const auto& e) { return e->deadline_ms <= now_ms_; });
  }
  for (auto& e : due) e->timer.cancel();
}

size_t ManualTimers::pending() const {
  std::lock_guard g(mu_);
  return entries_.size();
}

asio::awaitable<void> sleep(Timers& timers, float seconds) {
  if (!std::isfinite(seconds) || seconds <= 0) co_return;
  double ms = std::ceil(static_cast<double>(seconds) * 1000.0);
  co_await timers.wait(ms >= static_cast<double>(kNeverMs) ? kNeverMs : static_cast<uint64_t>(ms));
}

}  // namespace kmr_common
