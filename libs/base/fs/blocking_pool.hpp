// The blocking worker pool of the file layer: file-system calls of transfer
// jobs run here and are awaited, so the caller's runtime never blocks on a
// disk.
//
// Lifecycle: the holder of job lists (a session loop, a connection) owns one
// pool and passes it to each job step; destruction stops and joins the
// threads. Any thread may await run(); the awaiting coroutine resumes on its
// own executor. Tasks started with post() are waited for by no one.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <optional>
#include <type_traits>
#include <utility>

#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/on_pool.hpp"

namespace base::fs {

class BlockingPool {
 public:
  explicit BlockingPool(size_t threads = 2) : pool_(threads) {}
  ~BlockingPool() {
    pool_.stop();
    pool_.join();
  }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs f() (which returns a Result) on the pool. A task that throws gives
  // "background task failed".
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&>> run(F f) {
    using R = std::invoke_result_t<F&>;
    std::optional<R> r = co_await kmr_common::run_on(pool_, std::move(f));
    if (!r) co_return kmr_common::make_error("background task failed");
    co_return std::move(*r);
  }

  // Runs f() on the pool without waiting for it. f owns all it touches: it
  // may outlive its caller, and is dropped unrun when the pool stops first.
  template <class F>
  void post(F f) {
    boost::asio::post(pool_, std::move(f));
  }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace base::fs
