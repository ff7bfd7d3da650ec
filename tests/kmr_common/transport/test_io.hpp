// Runs coroutines of the code under test on a test's own io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "kmr_common/transport/timers.hpp"

namespace kmr_common::testing {

namespace asio = boost::asio;

// CPU of the process's threads other than the calling one: what a test's
// workers burned while the test's own thread waited.
inline double other_threads_cpu_ms() {
  auto ms = [](clockid_t clock) {
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
  };
  return ms(CLOCK_PROCESS_CPUTIME_ID) - ms(CLOCK_THREAD_CPUTIME_ID);
}

// Every pause returns at once and is counted.
class CountingTimers final : public Timers {
 public:
  asio::awaitable<void> wait(uint64_t ms) override {
    waits.push_back(ms);
    co_return;
  }
  std::vector<uint64_t> waits;
};

// A coroutine started on the io_context whose result a test collects later.
template <class T>
struct Pending {
  std::shared_ptr<std::optional<T>> out = std::make_shared<std::optional<T>>();
  bool done() const { return out->has_value(); }
  T& value() { return **out; }
};

template <class T>
asio::awaitable<void> store_into(asio::awaitable<T> aw, std::shared_ptr<std::optional<T>> out) {
  out->emplace(co_await std::move(aw));
}

// co_spawn's own result needs a default-constructible T; Result has none.
template <class T>
Pending<T> start(asio::io_context& io, asio::awaitable<T> aw) {
  Pending<T> p;
  asio::co_spawn(io, store_into(std::move(aw), p.out), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  return p;
}

// Runs handlers until pred holds. Each step waits for socket events at most
// `idle`, so a broken test fails instead of hanging. The default is a minute:
// on a loaded machine a pool thread's disk call alone may keep the context
// quiet for seconds.
inline bool run_until(asio::io_context& io, const std::function<bool()>& pred,
                      std::chrono::seconds idle = std::chrono::seconds(60)) {
  io.restart();
  while (!pred()) {
    if (io.run_one_for(idle) == 0) return pred();
  }
  return true;
}

template <class T>
T run(asio::io_context& io, asio::awaitable<T> aw, std::chrono::seconds idle = std::chrono::seconds(60)) {
  auto p = start(io, std::move(aw));
  // There is no value to hand back: the test ends here (gtest reports the
  // exception) instead of reading an empty result.
  if (!run_until(io, [&] { return p.done(); }, idle)) throw std::runtime_error("coroutine did not finish");
  return std::move(p.value());
}

}  // namespace kmr_common::testing
