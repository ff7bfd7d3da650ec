// Timers and time-outs for the transports, on the caller's asio runtime.
//
// Every time limit of the transports (connects, timed sends and receives,
// name resolution) waits on a Timers object, so tests drive time with
// ManualTimers instead of sleeping. steady_timers() is the real clock.
//
// timeout(timers, ms, op) races an awaitable against a wait: when the wait
// finishes first the operation is cancelled (its pending socket operation is
// aborted, nothing already read is lost) and the result is the error
// "deadline has elapsed". The operation must react to asio's per-operation
// cancellation, as every socket and timer operation does. Receives use
// within(), which keeps a result that completes as the time runs out.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace kmr_common {

inline constexpr std::string_view kDeadlineElapsed = "deadline has elapsed";

class Timers {
 public:
  virtual ~Timers() = default;
  // Completes once `ms` milliseconds have passed, or early when the awaiting
  // operation is cancelled. A time beyond what a timer can hold never passes.
  virtual boost::asio::awaitable<void> wait(uint64_t ms) = 0;
  // The same for a finer time; one that counts whole milliseconds waits the
  // time rounded up to the next one.
  virtual boost::asio::awaitable<void> wait_for(std::chrono::nanoseconds d);
};

// asio steady timers on the awaiting coroutine's executor. Process-wide, stateless.
Timers& steady_timers();

// Time that moves only on advance(); for tests. Call wait() and advance() from
// the thread that runs the io_context.
class ManualTimers final : public Timers {
 public:
  boost::asio::awaitable<void> wait(uint64_t ms) override;
  // Moves time on and ends every wait whose time has come.
  void advance(std::chrono::milliseconds d);
  // Waits in progress (tests wait for the code under test to start its timer).
  size_t pending() const;

 private:
  struct Entry;
  mutable std::mutex mu_;
  uint64_t now_ms_ = 0;
  std::vector<std::shared_ptr<Entry>> entries_;
};

template <class T>
boost::asio::awaitable<Result<T>> timeout(Timers& timers, uint64_t ms, boost::asio::awaitable<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (std::move(op) || timers.wait(ms));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return make_error(std::string(kDeadlineElapsed));
}

namespace detail {
template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// As timeout(), for reads that may still complete while being cancelled: a
// successful result is handed out even when the time ran out first, so what
// the operation consumed is never dropped; an error after the time ran out
// reads as the time-out.
template <class T>
boost::asio::awaitable<Result<T>> within(Timers& timers, uint64_t ms, boost::asio::awaitable<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<Result<T>> out;
  auto race = detail::keep_result(std::move(op), out) || timers.wait(ms);
  auto r = co_await std::move(race);
  if (out && (r.index() == 0 || out->ok())) co_return std::move(*out);
  co_return make_error(std::string(kDeadlineElapsed));
}

// Waits the given seconds (finite, not negative; anything else waits 0).
boost::asio::awaitable<void> sleep(Timers& timers, float seconds);

}  // namespace kmr_common
