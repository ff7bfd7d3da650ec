// Watched values and queues between the tasks of a port-forward session.
//
// WatchSender/WatchReceiver: a value behind a lock whose every replacement
// wakes its watchers; a watcher also learns when the last sender is gone.
// QueueSender/QueueReceiver: an unbounded queue whose reader learns when the
// last sender is gone and whose senders learn when the reader is gone.
//
// Threading: senders may be used from any thread. A receiver belongs to one
// task; its waits run on that task's executor and honour asio's
// per-operation cancellation (a cancelled wait takes nothing).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace marivolte::port_forward_mux {

// One pending wake-up is kept when nobody waits.
using WakeSignal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

inline void wake(WakeSignal& w) { (void)w.try_send(boost::system::error_code{}); }

namespace detail {
struct Waiters {
  std::vector<std::weak_ptr<WakeSignal>> list;
  void add(const std::shared_ptr<WakeSignal>& w) {
    std::erase_if(list, [](const auto& p) { return p.expired(); });
    for (const auto& p : list) {
      if (p.lock() == w) return;
    }
    list.push_back(w);
  }
  std::vector<std::shared_ptr<WakeSignal>> take() {
    std::vector<std::shared_ptr<WakeSignal>> out;
    for (auto& p : list) {
      if (auto s = p.lock()) out.push_back(std::move(s));
    }
    list.clear();
    return out;
  }
};

template <class T>
struct WatchState {
  std::mutex mu;
  T value;
  uint64_t version = 0;
  size_t senders = 0;
  Waiters waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : s_(std::make_shared<detail::WatchState<T>>()) {
    s_->value = std::move(initial);
    s_->senders = 1;
  }
  WatchSender(const WatchSender& o) : s_(o.s_) {
    std::lock_guard g(s_->mu);
    ++s_->senders;
  }
  WatchSender& operator=(const WatchSender&) = delete;
  WatchSender(WatchSender&& o) noexcept = default;
  // Drops this sender (waking the watchers when it was the last) and takes `o`'s place.
  WatchSender& operator=(WatchSender&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~WatchSender() { release(); }

  T get() const {
    std::lock_guard g(s_->mu);
    return s_->value;
  }
  // Replaces the value and wakes every watcher; the previous value is
  // released outside the lock.
  void replace(T v) {
    std::vector<std::shared_ptr<WakeSignal>> woken;
    {
      std::lock_guard g(s_->mu);
      std::swap(s_->value, v);
      ++s_->version;
      woken = s_->waiters.take();
    }
    for (auto& w : woken) wake(*w);
  }
  // Replaces the value only when `pred` holds for the current one.
  template <class Pred>
  bool replace_if(Pred pred, T v) {
    std::vector<std::shared_ptr<WakeSignal>> woken;
    {
      std::lock_guard g(s_->mu);
      if (!pred(s_->value)) return false;
      std::swap(s_->value, v);
      ++s_->version;
      woken = s_->waiters.take();
    }
    for (auto& w : woken) wake(*w);
    return true;
  }
  WatchReceiver<T> subscribe() const;

 private:
  void release() {
    if (!s_) return;
    std::vector<std::shared_ptr<WakeSignal>> woken;
    {
      std::lock_guard g(s_->mu);
      if (--s_->senders == 0) woken = s_->waiters.take();
    }
    for (auto& w : woken) wake(*w);
    s_.reset();
  }
  std::shared_ptr<detail::WatchState<T>> s_;
};

template <class T>
class WatchReceiver {
 public:
  enum class Change { kChanged, kSendersGone, kCancelled };
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
    std::lock_guard g(s_->mu);
    seen_ = s_->version;
  }
  T get() const {
    std::lock_guard g(s_->mu);
    return s_->value;
  }
  // changed() without the wait: nothing while neither has happened.
  std::optional<Change> poll() {
    std::lock_guard g(s_->mu);
    if (s_->version != seen_) {
      seen_ = s_->version;
      return Change::kChanged;
    }
    if (s_->senders == 0) return Change::kSendersGone;
    return std::nullopt;
  }
  // A replacement since the last call (or the subscription), or the loss of
  // the last sender; kCancelled when the wait itself was cancelled.
  boost::asio::awaitable<Change> changed() {
    for (;;) {
      {
        std::lock_guard g(s_->mu);
        if (s_->version != seen_) {
          seen_ = s_->version;
          co_return Change::kChanged;
        }
        if (s_->senders == 0) co_return Change::kSendersGone;
        if (!wake_) wake_ = std::make_shared<WakeSignal>(co_await boost::asio::this_coro::executor, 1);
        s_->waiters.add(wake_);
      }
      auto [ec] = co_await wake_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return Change::kCancelled;
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  uint64_t seen_ = 0;
  std::shared_ptr<WakeSignal> wake_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  return WatchReceiver<T>(s_);
}

namespace detail {
template <class T>
struct QueueState {
  std::mutex mu;
  std::deque<T> items;
  size_t senders = 1;
  bool reader_gone = false;
  std::shared_ptr<WakeSignal> wake;
};
}  // namespace detail

template <class T>
class QueueSender {
 public:
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  QueueSender(const QueueSender& o) : s_(o.s_) {
    std::lock_guard g(s_->mu);
    ++s_->senders;
  }
  QueueSender& operator=(const QueueSender&) = delete;
  QueueSender(QueueSender&&) noexcept = default;
  ~QueueSender() {
    if (!s_) return;
    {
      std::lock_guard g(s_->mu);
      --s_->senders;
    }
    wake(*s_->wake);
  }
  // False (and the item dropped) once the reader is gone. Never waits.
  bool push(T v) {
    {
      std::lock_guard g(s_->mu);
      if (s_->reader_gone) return false;
      s_->items.push_back(std::move(v));
    }
    wake(*s_->wake);
    return true;
  }
  bool reader_gone() const {
    std::lock_guard g(s_->mu);
    return s_->reader_gone;
  }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
};

template <class T>
class QueueReceiver {
 public:
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> s) : s_(std::move(s)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    close();
    s_ = std::move(o.s_);
    return *this;
  }
  ~QueueReceiver() { close(); }
  // The next item; nothing when the wait was cancelled or the queue ended
  // (ended() tells which).
  boost::asio::awaitable<std::optional<T>> next() {
    for (;;) {
      {
        std::lock_guard g(s_->mu);
        if (!s_->items.empty()) {
          std::optional<T> v(std::move(s_->items.front()));
          s_->items.pop_front();
          co_return v;
        }
        if (s_->senders == 0) co_return std::nullopt;
      }
      auto [ec] = co_await s_->wake->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return std::nullopt;
    }
  }
  std::optional<T> try_next() {
    std::lock_guard g(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s_->items.front()));
    s_->items.pop_front();
    return v;
  }
  bool ended() const {
    std::lock_guard g(s_->mu);
    return s_->items.empty() && s_->senders == 0;
  }
  // Drops what is queued; later pushes fail.
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    std::lock_guard g(s_->mu);
    s_->reader_gone = true;
    dropped.swap(s_->items);
  }

 private:
  std::shared_ptr<detail::QueueState<T>> s_;
};

// The receiver's waits run on `ex`.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(const boost::asio::any_io_executor& ex) {
  auto s = std::make_shared<detail::QueueState<T>>();
  s->wake = std::make_shared<WakeSignal>(ex, 1);
  return {QueueSender<T>(s), QueueReceiver<T>(s)};
}

}  // namespace marivolte::port_forward_mux
