// Waiting primitives of the KCP connection layer: an injectable timer clock,
// a wake-all notification with an optional deadline, and a bounded channel.
//
// All time-outs of the layer go through a TimerClock so tests can run
// retries, keep-alives and the reaper on a manual clock without sleeping.
// Every primitive is thread-safe; completions are posted to the waiting
// coroutine's executor, never run inline under a lock.
//
// Shutdown is cooperative: owners close channels and fire notifications, and
// the loops that wait on them check their stop flag after every wake-up.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace kcp_sys {

namespace asio = boost::asio;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class TimerToken {
 public:
  virtual ~TimerToken() = default;
  // The callback will not run after this returns, unless it already started.
  virtual void cancel() = 0;
};

class TimerClock {
 public:
  virtual ~TimerClock() = default;
  virtual SteadyTime now() const = 0;
  // Runs `fn` on `ex` at or after `at`, unless cancelled first.
  virtual std::shared_ptr<TimerToken> schedule(SteadyTime at, asio::any_io_executor ex,
                                               std::function<void()> fn) = 0;
};

// The steady clock with asio timers.
class SystemTimerClock final : public TimerClock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  std::shared_ptr<TimerToken> schedule(SteadyTime at, asio::any_io_executor ex, std::function<void()> fn) override;
};

std::shared_ptr<TimerClock> system_timer_clock();

// Executor and clock shared by every object of one endpoint.
struct Runtime {
  asio::any_io_executor ex;
  std::shared_ptr<TimerClock> clock;
  SteadyTime now() const { return clock->now(); }
};

// A type-erased, move-only completion handler taking one R.
template <class R>
struct ResultHandler {
  virtual ~ResultHandler() = default;
  virtual void call(R r) = 0;
};
template <class R, class H>
struct ResultHandlerImpl final : ResultHandler<R> {
  explicit ResultHandlerImpl(H&& x) : h(std::move(x)) {}
  void call(R r) override { std::move(h)(std::move(r)); }
  H h;
};

// A notification that wakes every current waiter. A waiter passes the
// generation it read before checking its condition, so a notification that
// fires in between is not missed.
class Notify {
 public:
  explicit Notify(Runtime rt);
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  ~Notify();

  uint64_t generation() const { return gen_.load(); }
  void notify_all();
  // True once notified after `seen`; false when the deadline passed first.
  asio::awaitable<bool> wait(uint64_t seen, std::optional<SteadyTime> deadline = std::nullopt);
  // The same with a callback, posted to `ex`.
  void when_notified(uint64_t seen, std::optional<SteadyTime> deadline, asio::any_io_executor ex,
                     std::function<void(bool)> fn);
  const asio::any_io_executor& executor() const { return rt_.ex; }

  struct Waiter;
  struct Registry;
  // Drops every waiter without calling it: their handlers, and the coroutine
  // frames they own, are destroyed. For the execution context's shutdown.
  void drop_waiters();

 private:

  Runtime rt_;
  std::shared_ptr<Registry> registry_;
  std::mutex mu_;
  std::atomic<uint64_t> gen_{0};
  std::vector<std::shared_ptr<Waiter>> waiters_;
};


enum class SendResult { ok, full, closed, timed_out };

// A bounded multi-producer, single-consumer channel. It closes when every
// sender is gone or the receiver is gone; a receiver still drains what was
// queued before the senders left.
template <class T>
class Channel {
 public:
  Channel(Runtime rt, size_t capacity) : not_empty_(rt), not_full_(rt), capacity_(capacity) {}

  SendResult try_send(T&& v) { return try_push(v); }

  // Queues `v` unless the channel is full or closed; `v` is moved from only on ok.
  SendResult try_push(T& v) {
    {
      std::lock_guard lock(mu_);
      if (closed_locked()) return SendResult::closed;
      if (items_.size() >= capacity_) return SendResult::full;
      items_.push_back(std::move(v));
    }
    not_empty_.notify_all();
    return SendResult::ok;
  }
  Notify& not_full() { return not_full_; }
  Notify& not_empty() { return not_empty_; }

  struct Polled {
    std::optional<T> value;
    bool closed = false;
  };
  Polled try_receive() {
    Polled p;
    {
      std::lock_guard lock(mu_);
      if (!items_.empty()) {
        p.value = std::move(items_.front());
        items_.pop_front();
      } else {
        p.closed = closed_locked();
        return p;
      }
    }
    not_full_.notify_all();
    return p;
  }

  // Moves up to `max` queued items to the end of `out`, under one lock and
  // with one wake-up of blocked senders for all of them.
  struct Drained {
    size_t count = 0;
    bool closed = false;  // nothing was queued and the channel is closed
  };
  Drained try_receive_many(std::vector<T>& out, size_t max) {
    Drained d;
    {
      std::lock_guard lock(mu_);
      while (d.count < max && !items_.empty()) {
        out.push_back(std::move(items_.front()));
        items_.pop_front();
        ++d.count;
      }
      if (d.count == 0) {
        d.closed = closed_locked();
        return d;
      }
    }
    not_full_.notify_all();
    return d;
  }
  // Queues items from the front of `items` while there is room, under one
  // lock; those queued are moved from. `stopped` tells why it stopped early.
  struct Pushed {
    size_t count = 0;
    SendResult stopped = SendResult::ok;  // full or closed when not all went
  };
  Pushed try_push_many(std::span<T> items) {
    Pushed p;
    {
      std::lock_guard lock(mu_);
      if (closed_locked()) {
        p.stopped = SendResult::closed;
        return p;
      }
      while (p.count < items.size() && items_.size() < capacity_) items_.push_back(std::move(items[p.count++]));
      if (p.count < items.size()) p.stopped = SendResult::full;
    }
    if (p.count > 0) not_empty_.notify_all();
    return p;
  }

  void add_sender() {
    std::lock_guard lock(mu_);
    ++senders_;
  }
  void drop_sender() {
    {
      std::lock_guard lock(mu_);
      if (senders_ > 0) --senders_;
    }
    not_empty_.notify_all();
  }
  // The receiver is gone: senders see the channel closed, queued items are dropped.
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      receiver_gone_ = true;
      dropped.swap(items_);
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }
  // Closes the sending side although senders remain (their owner is being
  // torn down): blocked senders return closed, the receiver drains what is queued.
  void close_senders() {
    {
      std::lock_guard lock(mu_);
      senders_closed_ = true;
    }
    not_full_.notify_all();
    not_empty_.notify_all();
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  bool closed_locked() const { return senders_ == 0 || senders_closed_ || receiver_gone_; }

  mutable std::mutex mu_;
  std::deque<T> items_;
  Notify not_empty_;
  Notify not_full_;
  size_t capacity_;
  size_t senders_ = 0;
  bool receiver_gone_ = false;
  bool senders_closed_ = false;
};

// Completes with the first value that `attempt` yields, trying again each
// time `n` fires, or with `timeout_value` once the deadline passes.
//
// GCC 12 coroutine rules kept throughout this layer (both produced corrupted
// frames here): co_await stands only as a statement or as the initializer of
// a named variable, never inside a condition or a larger expression; and
// asio initiations capture only trivially destructible values, the state
// living in a heap object that owns itself once started.
template <class R, class Attempt>
struct RetryOp : std::enable_shared_from_this<RetryOp<R, Attempt>> {
  RetryOp(Notify& notify, Attempt a, std::optional<SteadyTime> d, R t, R c)
      : n(notify), attempt(std::move(a)), deadline(d), timeout_value(std::move(t)), cancel_value(std::move(c)) {}
  void step() {
    const uint64_t seen = n.generation();
    std::optional<R> r;
    {
      // Attempt and completion are one step, so a cancellation never loses
      // an item that the attempt already took.
      std::lock_guard lock(mu);
      if (done) return;
      r = attempt();
      if (r) done = true;
    }
    if (r) return handler->call(std::move(*r));
    n.when_notified(seen, deadline, ex, [self = this->shared_from_this()](bool notified) {
      if (notified) {
        self->step();
      } else {
        self->complete_with(self->timeout_value);
      }
    });
  }
  // Per-operation cancellation (a lost race in a time-out): completes with cancel_value.
  void cancel() {
    asio::post(ex, [self = this->shared_from_this()] { self->complete_with(self->cancel_value); });
  }
  void complete_with(R& value) {
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
    }
    handler->call(std::move(value));
  }

  Notify& n;
  Attempt attempt;
  std::optional<SteadyTime> deadline;
  R timeout_value;
  R cancel_value;
  asio::any_io_executor ex;
  std::unique_ptr<ResultHandler<R>> handler;
  std::mutex mu;
  bool done = false;
};

// The returned awaitable must be awaited (the operation is freed when it completes).
template <class R, class Attempt>
asio::awaitable<R> async_retry(Notify& n, Attempt attempt, std::optional<SteadyTime> deadline, R timeout_value,
                               R cancel_value) {
  auto* raw = new RetryOp<R, Attempt>(n, std::move(attempt), deadline, std::move(timeout_value),
                                      std::move(cancel_value));
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [raw](auto handler) {
        std::shared_ptr<RetryOp<R, Attempt>> op(raw);
        op->ex = asio::get_associated_executor(handler, op->n.executor());
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          std::weak_ptr<RetryOp<R, Attempt>> weak = op;
          slot.assign([weak](asio::cancellation_type) {
            if (auto o = weak.lock()) o->cancel();
          });
        }
        op->handler = std::make_unique<ResultHandlerImpl<R, decltype(handler)>>(std::move(handler));
        // Start on the waiter's executor so the first completion is never inline.
        asio::post(op->ex, [op] { op->step(); });
      },
      asio::use_awaitable);
}

// An awaitable that completes at once (posted) with `r`, or with R{}.
template <class R>
asio::awaitable<R> ready_value(R r = R{}) {
  static_assert(std::is_trivially_destructible_v<R>);
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [r](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler), r]() mutable { std::move(h)(r); });
      },
      asio::use_awaitable);
}
template <class R>
asio::awaitable<R> ready_empty() {
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(R{}); });
      },
      asio::use_awaitable);
}

// A counted handle on the sending side of a channel; copies count as senders.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {
    if (ch_) ch_->add_sender();
  }
  Sender(const Sender& o) : Sender(o.ch_) {}
  Sender(Sender&& o) noexcept : ch_(std::move(o.ch_)) {}
  Sender& operator=(Sender o) {
    reset();
    ch_ = std::move(o.ch_);
    return *this;
  }
  ~Sender() { reset(); }
  void reset() {
    if (ch_) ch_->drop_sender();
    ch_.reset();
  }
  explicit operator bool() const { return ch_ != nullptr; }
  const std::shared_ptr<Channel<T>>& channel() const { return ch_; }
  SendResult try_send(T v) const { return ch_ ? ch_->try_send(std::move(v)) : SendResult::closed; }
  // As try_send; `v` is moved from only on ok, so a full channel leaves it for send().
  SendResult try_push(T& v) const { return ch_ ? ch_->try_push(v) : SendResult::closed; }
  typename Channel<T>::Pushed try_push_many(std::span<T> items) const {
    if (!ch_) return {0, SendResult::closed};
    return ch_->try_push_many(items);
  }
  // Waits for room, at most until the deadline.
  asio::awaitable<SendResult> send(T v, std::optional<SteadyTime> deadline = std::nullopt) const {
    if (!ch_) return ready_value(SendResult::closed);
    auto item = std::make_shared<T>(std::move(v));
    return async_retry<SendResult>(
        ch_->not_full(),
        [ch = ch_, item]() -> std::optional<SendResult> {
          const SendResult r = ch->try_push(*item);
          if (r == SendResult::full) return std::nullopt;
          return r;
        },
        deadline, SendResult::timed_out, SendResult::timed_out);
  }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

// The one receiving handle of a channel; dropping it closes the channel.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Channel<T>> ch) : ch_(std::move(ch)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    reset();
    ch_ = std::move(o.ch_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { reset(); }
  void reset() {
    if (ch_) ch_->close_receiver();
    ch_.reset();
  }
  explicit operator bool() const { return ch_ != nullptr; }
  const std::shared_ptr<Channel<T>>& channel() const { return ch_; }
  typename Channel<T>::Polled try_receive() const {
    if (!ch_) return {std::nullopt, true};
    return ch_->try_receive();
  }
  typename Channel<T>::Drained try_receive_many(std::vector<T>& out, size_t max) const {
    if (!ch_) return {0, true};
    return ch_->try_receive_many(out, max);
  }
  // The next item, or nothing once the channel is closed and drained.
  // The next item, or nothing once the channel is closed and drained (or
  // the wait was cancelled).
  asio::awaitable<std::optional<T>> receive() const {
    std::shared_ptr<Channel<T>> ch = ch_;
    if (!ch) return ready_empty<std::optional<T>>();
    return async_retry<std::optional<T>>(
        ch->not_empty(),
        [ch]() -> std::optional<std::optional<T>> {
          typename Channel<T>::Polled p = ch->try_receive();
          if (p.value) return std::optional<T>(std::move(p.value));
          if (p.closed) return std::optional<T>();
          return std::nullopt;
        },
        std::nullopt, std::optional<T>(), std::optional<T>());
  }

  enum class Outcome { item, closed, timed_out };
  struct Until {
    Outcome outcome = Outcome::closed;
    std::optional<T> value;
  };
  // As receive, bounded by a deadline.
  asio::awaitable<Until> receive_until(SteadyTime deadline) const {
    std::shared_ptr<Channel<T>> ch = ch_;
    if (!ch) return ready_empty<Until>();
    return async_retry<Until>(
        ch->not_empty(),
        [ch]() -> std::optional<Until> {
          typename Channel<T>::Polled p = ch->try_receive();
          if (p.value) return Until{Outcome::item, std::move(p.value)};
          if (p.closed) return Until{Outcome::closed, std::nullopt};
          return std::nullopt;
        },
        deadline, Until{Outcome::timed_out, std::nullopt}, Until{Outcome::closed, std::nullopt});
  }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(const Runtime& rt, size_t capacity) {
  auto ch = std::make_shared<Channel<T>>(rt, capacity);
  return {Sender<T>(ch), Receiver<T>(ch)};
}

}  // namespace kcp_sys
