// Racing the ways of reaching a peer ("legs").
//
// A leg is a lazily started awaitable yielding a result or an error text;
// each owns copies of its inputs. first_success() runs legs at once and
// takes the first success (a failed leg drops out; when all fail, the error
// of the last one). race_with_fallback() runs a WebRTC leg against fallback
// legs: a direct success from either side wins at once, a relayed one is
// held for at most the relay fallback delay to give the other side the
// chance of a direct one; when both sides fail, the warn line names the
// error of the side that failed first and the result is the other's.
//
// Every leg runs as a task of its own on the awaiting coroutine's executor;
// the race cancels the others once it has its result (also when it is
// cancelled itself) and never waits for them: a leg that is slow to notice
// ends in the background, and a losing leg's stream closes inside its own
// task. Legs therefore own everything they use.
// T is a move-only record with a `direct` member.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/kcp_leg.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/stream.hpp"
#include "kmr_common/transport/timers.hpp"

namespace marivolte::client {

inline constexpr uint64_t kDefaultRelayFallbackDelayMs = 2500;

// What a leg brings: the stream and how it was made.
struct LegResult {
  // Set by the KCP legs only; declared before the stream so that the stream
  // goes first.
  std::optional<KcpHandle> kcp;
  kmr_common::Stream stream;
  std::string label;
  bool direct = false;
};

template <class T>
using Leg = boost::asio::awaitable<kmr_common::Result<T>>;

// The option "relay-fallback-delay" in seconds (trimmed decimal text) as
// milliseconds, rounded half away from zero; 2500 for anything that is not a
// finite number above 0.
uint64_t parse_relay_fallback_delay(std::string_view text);
uint64_t get_relay_fallback_delay();

namespace detail {

const kmr_common::log::Logger& race_logger();

// The legs of one race as tasks of their own, and their outcomes in the
// order they arrived.
template <class T>
class LegSet {
 public:
  static constexpr size_t kTimer = std::numeric_limits<size_t>::max();
  struct Event {
    size_t index;
    kmr_common::Result<T> result;
  };

  explicit LegSet(const boost::asio::any_io_executor& ex) : ex_(ex), st_(std::make_shared<State>(ex)) {}
  LegSet(const LegSet&) = delete;
  LegSet& operator=(const LegSet&) = delete;

  size_t spawn(Leg<T> leg) { return spawn_at(st_->signals.size(), std::move(leg)); }

  // Fires once after `ms` as an event with index kTimer.
  void arm_timer(kmr_common::Timers& timers, uint64_t ms) {
    auto wait = [](kmr_common::Timers& t, uint64_t d) -> Leg<T> {
      co_await t.wait(d);
      co_return kmr_common::make_error("timer");
    };
    spawn_at(kTimer, wait(timers, ms));
  }

  // The next outcome; nothing when the race itself was cancelled.
  boost::asio::awaitable<std::optional<Event>> next() {
    for (;;) {
      if (!st_->events.empty()) {
        Event e = std::move(st_->events.front());
        st_->events.pop_front();
        co_return std::move(e);
      }
      st_->wake.expires_at(boost::asio::steady_timer::time_point::max());
      auto [ec] = co_await st_->wake.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec && st_->events.empty()) {
        auto cs = co_await boost::asio::this_coro::cancellation_state;
        if (cs.cancelled() != boost::asio::cancellation_type::none) co_return std::nullopt;
      }
    }
  }

  // Cancels every task still running; their outcomes are dropped when they end.
  void close() {
    st_->closing = true;
    for (auto& s : st_->signals) s->emit(boost::asio::cancellation_type::terminal);
    if (st_->timer_signal) st_->timer_signal->emit(boost::asio::cancellation_type::terminal);
    st_->events.clear();
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex) : wake(ex) {}
    boost::asio::steady_timer wake;
    std::deque<Event> events;
    std::vector<std::unique_ptr<boost::asio::cancellation_signal>> signals;
    std::unique_ptr<boost::asio::cancellation_signal> timer_signal;
    size_t alive = 0;
    bool closing = false;
  };

  static boost::asio::awaitable<void> run(std::shared_ptr<State> st, size_t index, Leg<T> leg) {
    std::optional<kmr_common::Result<T>> r;
    try {
      r.emplace(co_await std::move(leg));
    } catch (const std::exception& e) {
      r.emplace(kmr_common::make_error(e.what()));
    }
    if (!st->closing) st->events.push_back(Event{index, std::move(*r)});
    r.reset();  // a result nobody took closes here
    --st->alive;
    st->wake.cancel();
  }

  size_t spawn_at(size_t index, Leg<T> leg) {
    auto sig = std::make_unique<boost::asio::cancellation_signal>();
    auto slot = sig->slot();
    if (index == kTimer) {
      st_->timer_signal = std::move(sig);
    } else {
      st_->signals.push_back(std::move(sig));
    }
    ++st_->alive;
    boost::asio::co_spawn(ex_, run(st_, index, std::move(leg)),
                          boost::asio::bind_cancellation_slot(slot, boost::asio::detached));
    return index;
  }

  boost::asio::any_io_executor ex_;
  std::shared_ptr<State> st_;
};

}  // namespace detail

template <class T>
boost::asio::awaitable<kmr_common::Result<T>> first_success(std::vector<Leg<T>> legs) {
  detail::LegSet<T> set(co_await boost::asio::this_coro::executor);
  size_t running = 0;
  for (auto& l : legs) set.spawn(std::move(l)), ++running;
  std::optional<kmr_common::Result<T>> out;
  while (!out) {
    auto e = co_await set.next();
    if (!e) {
      out.emplace(kmr_common::make_error("connection attempt cancelled"));
      break;
    }
    --running;
    if (e->result.ok() || running == 0) out.emplace(std::move(e->result));
  }
  set.close();
  co_return std::move(*out);
}

template <class T>
boost::asio::awaitable<kmr_common::Result<T>> race_with_fallback(Leg<T> webrtc, std::vector<Leg<T>> fallback,
                                                                 uint64_t delay_ms,
                                                                 kmr_common::Timers& timers = kmr_common::steady_timers()) {
  using Set = detail::LegSet<T>;
  Set set(co_await boost::asio::this_coro::executor);
  const size_t rtc = set.spawn(std::move(webrtc));
  size_t fallback_running = 0;
  for (auto& l : fallback) set.spawn(std::move(l)), ++fallback_running;
  bool rtc_running = true;
  std::optional<T> held;
  std::optional<std::string> rtc_error, fallback_error;
  bool timer_armed = false;
  std::optional<kmr_common::Result<T>> out;
  auto hold = [&](T v) {
    if (held) return;
    held.emplace(std::move(v));
    if (!timer_armed) set.arm_timer(timers, delay_ms), timer_armed = true;
  };
  while (!out) {
    auto e = co_await set.next();
    if (!e) {
      out.emplace(kmr_common::make_error("connection attempt cancelled"));
      break;
    }
    if (e->index == Set::kTimer) {
      timer_armed = false;
      if (held) out.emplace(std::move(*held));
      continue;
    }
    if (e->index == rtc) {
      rtc_running = false;
      if (e->result.ok()) {
        if (e->result->direct || fallback_running == 0) {
          out.emplace(std::move(e->result));
        } else {
          hold(std::move(e->result).value());
        }
        continue;
      }
      rtc_error = e->result.error();
      if (fallback_running > 0) continue;
      if (held) {
        out.emplace(std::move(*held));
      } else if (fallback_error) {
        KMR_LOG_WARN(detail::race_logger(), "fallback leg also failed: {}", *fallback_error);
        out.emplace(kmr_common::make_error(*rtc_error));
      } else {
        out.emplace(kmr_common::make_error("WebRTC failed: " + *rtc_error));
      }
      continue;
    }
    // A fallback leg: its success ends the fallback race, its failure only
    // when it was the last one running.
    --fallback_running;
    if (e->result.ok()) {
      if (e->result->direct || (!rtc_running && fallback_running == 0)) {
        out.emplace(std::move(e->result));
      } else {
        hold(std::move(e->result).value());
      }
      continue;
    }
    if (fallback_running > 0) continue;
    fallback_error = e->result.error();
    if (held) {
      out.emplace(std::move(*held));
    } else if (rtc_error) {
      KMR_LOG_WARN(detail::race_logger(), "WebRTC leg also failed: {}", *rtc_error);
      out.emplace(kmr_common::make_error(*fallback_error));
    } else if (!rtc_running) {
      out.emplace(kmr_common::make_error(*fallback_error));
    }
  }
  set.close();
  co_return std::move(*out);
}

}  // namespace marivolte::client
