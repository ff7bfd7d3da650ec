// A blocking call run on a thread pool and awaited from a coroutine.
//
// The awaiting coroutine resumes on its own executor. Its context keeps a
// unit of work while the call is away; that unit travels back with the value
// and is released on the caller's side, so once the caller has the value
// nothing on the pool's threads touches its context, which may then go at
// once (a test's own context, a blocking helper's).
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

namespace kmr_common {

// f()'s value, or nothing when f threw.
template <class F>
boost::asio::awaitable<std::optional<std::invoke_result_t<F&>>> run_on(boost::asio::thread_pool& pool, F f) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::optional<R>)>(
      [&pool](auto handler, F g) {
        auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
        boost::asio::post(pool, [h = std::move(handler), g = std::move(g), work = std::move(work)]() mutable {
          std::optional<R> out;
          try {
            out.emplace(g());
          } catch (...) {
          }
          auto ex = work.get_executor();
          boost::asio::post(ex, [h = std::move(h), out = std::move(out), work = std::move(work)]() mutable {
            std::move(h)(std::move(out));
            work.reset();
          });
        });
      },
      boost::asio::use_awaitable, std::move(f));
}

}  // namespace kmr_common
