#include "common/paced_interval.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cmath>

namespace marivolte::common {

std::chrono::nanoseconds paced_min_gap(std::chrono::nanoseconds period) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(period);
  const auto nanos = period - secs;
  const double s = static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(s * 0.9 * 1e9)));
}

PacedGate::PacedGate(std::chrono::nanoseconds period, time_point now)
    : min_gap_(paced_min_gap(period)), next_allowed_(now) {}

bool PacedGate::admit(time_point now) {
  if (next_allowed_ > now) return false;
  next_allowed_ = now + min_gap_;
  return true;
}

PacedInterval::PacedInterval(boost::asio::any_io_executor ex, std::chrono::nanoseconds period, SteadyClockFn clock)
    : timer_(ex), period_(period), clock_(std::move(clock)), gate_(period, clock_()), next_deadline_(clock_()) {}

boost::asio::awaitable<PacedInterval::time_point> PacedInterval::tick() {
  for (;;) {
    // The first tick is due at once, later ones one period after the last
    // scheduled instant (late ticks are delivered in a burst, as the timer does).
    timer_.expires_at(next_deadline_);
    boost::system::error_code ec;
    co_await timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    const time_point scheduled = next_deadline_;
    // A cancelled wait ends the wait; the owner is shutting the loop down.
    if (ec) co_return scheduled;
    next_deadline_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period_);
    if (gate_.admit(clock_())) co_return scheduled;
  }
}

}  // namespace marivolte::common
