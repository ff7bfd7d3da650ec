// A suspended operation's completion handler, parked until another thread
// lets it go on. It resumes on its own executor, which is kept from running
// out of work meanwhile.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace base::fs {

struct ParkedHandler {
  virtual ~ParkedHandler() = default;
  virtual void wake() = 0;
};

template <class Handler>
struct ParkedHandlerOf final : ParkedHandler {
  using Executor = boost::asio::associated_executor_t<Handler>;
  explicit ParkedHandlerOf(Handler h)
      : work(boost::asio::make_work_guard(boost::asio::get_associated_executor(h))), handler(std::move(h)) {}
  void wake() override {
    Executor ex = work.get_executor();
    boost::asio::post(ex, std::move(handler));
    work.reset();
  }
  boost::asio::executor_work_guard<Executor> work;
  Handler handler;
};

template <class Handler>
std::unique_ptr<ParkedHandler> park_handler(Handler h) {
  return std::make_unique<ParkedHandlerOf<Handler>>(std::move(h));
}

// Resumes at once when ready() holds under `mu`, else parks the caller in
// `slot` until whoever changes the state wakes it. Whether ready() held; a
// woken caller checks again.
template <class Ready>
boost::asio::awaitable<bool> park_unless(std::mutex& mu, std::unique_ptr<ParkedHandler>& slot, const Ready& ready) {
  bool met = false;
  auto wait = boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
      [&mu, &slot, &ready, &met](auto handler) {
        std::unique_lock lock(mu);
        met = ready();
        if (met) {
          lock.unlock();
          auto ex = boost::asio::get_associated_executor(handler);
          boost::asio::post(ex, std::move(handler));
          return;
        }
        slot = park_handler(std::move(handler));
      },
      boost::asio::use_awaitable);
  co_await std::move(wait);
  co_return met;
}

}  // namespace base::fs
