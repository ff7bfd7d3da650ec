// A value guarded by a mutex that coroutines on any executor can wait on:
// wait() suspends until a predicate holds, update() changes the value from any
// thread (GStreamer-fed handlers, other runtimes) and wakes the waiters.
//
// A wait reacts to asio's per-operation cancellation (time-outs) and then
// fails with "cancelled", leaving the value untouched; so does a wait whose
// coroutine was cancelled before it came here or while its wake was on the way.
//
// A waiter is woken on its own executor: the updating thread only posts
// there, under the lock, and the woken coroutine needs that lock to go on.
// So once a wait has returned, no other thread still holds anything of the
// waiter's runtime, and that runtime may be destroyed right away.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace kmr_common::webrtc {

template <class T>
class AsyncState {
  using Waiter = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  explicit AsyncState(T init) : value_(std::move(init)) {}

  // Waits until pred(value) holds, then runs take(value) under the lock and
  // returns what it returns.
  template <class Pred, class Take>
  auto wait(Pred pred, Take take) -> boost::asio::awaitable<Result<decltype(take(std::declval<T&>()))>> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
      auto cs = co_await boost::asio::this_coro::cancellation_state;
      if (cs.cancelled() != boost::asio::cancellation_type::none) co_return make_error("cancelled");
      // Leaves the list when the wait ends or its coroutine is destroyed
      // (its runtime gone), so update() never wakes a dead waiter.
      struct Registration {
        AsyncState* self;
        std::shared_ptr<Waiter> w;
        ~Registration() {
          std::lock_guard lk(self->mu_);
          std::erase(self->waiters_, w);
        }
      };
      std::optional<Registration> reg;
      {
        std::lock_guard lk(mu_);
        if (pred(value_)) co_return take(value_);
        reg.emplace(this, std::make_shared<Waiter>(ex, 1));  // no temporary: its destructor would lock again
        waiters_.push_back(reg->w);
      }
      auto [ec] = co_await reg->w->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return make_error("cancelled");
    }
  }

  template <class F>
  void update(F f) {
    // Woken under the lock, so a waiter whose coroutine is being destroyed
    // (its runtime gone) cannot leave half way. Completing the channel here
    // would release the waiter's outstanding work on this thread after its
    // coroutine may already have finished (and its io_context with it).
    std::lock_guard lk(mu_);
    f(value_);
    std::vector<std::shared_ptr<Waiter>> wake;
    wake.swap(waiters_);
    for (auto& w : wake) {
      auto ex = boost::asio::prefer(w->get_executor(), boost::asio::execution::outstanding_work.untracked);
      boost::asio::post(ex, [w] { w->try_send(boost::system::error_code{}); });
    }
  }

  template <class F>
  auto read(F f) const {
    std::lock_guard lk(mu_);
    return f(value_);
  }

 private:
  mutable std::recursive_mutex mu_;
  T value_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace kmr_common::webrtc
