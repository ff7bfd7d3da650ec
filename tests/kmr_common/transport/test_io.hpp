// Runs coroutines of the code under test on a test's own io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kmr_common/transport/timers.hpp"

namespace kmr_common::testing {

namespace asio = boost::asio;

// The ids of this process's threads named `name`.
inline std::vector<pid_t> threads_named(const std::string& name) {
  std::vector<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string shown;
    if (std::getline(comm, shown) && shown == name) out.push_back(std::stoi(task.path().filename().string()));
  }
  return out;
}

// A thread as the kernel shows it: its state ('S' asleep, 'R' running or
// ready to run) and how often it has given up its core of its own accord.
struct ThreadRest {
  char state = '?';
  uint64_t sleeps = 0;
};
inline ThreadRest thread_rest(pid_t tid) {
  const std::filesystem::path dir = "/proc/self/task/" + std::to_string(tid);
  ThreadRest r;
  std::ifstream stat(dir / "stat");
  std::string line;
  std::getline(stat, line);
  if (const size_t end = line.rfind(") "); end != std::string::npos && end + 2 < line.size()) r.state = line[end + 2];
  std::ifstream status(dir / "status");
  for (std::string l; std::getline(status, l);) {
    if (l.rfind("voluntary_ctxt_switches:", 0) == 0) r.sleeps = std::stoull(l.substr(l.find(':') + 1));
  }
  return r;
}

// Whether the threads `tids` sleep while `io` idles: each falls asleep (the
// first 10 s of polling `io` allow for a loaded machine), then none wakes
// while `io` polls a hundred more times. A thread that waits busily is never
// seen asleep, however long it is given.
inline ::testing::AssertionResult sleep_while_idle(asio::io_context& io, const std::vector<pid_t>& tids) {
  auto look = [&tids](std::vector<ThreadRest>& out) {
    out.clear();
    for (pid_t t : tids) out.push_back(thread_rest(t));
    return std::all_of(out.begin(), out.end(), [](const ThreadRest& r) { return r.state == 'S'; });
  };
  std::vector<ThreadRest> asleep, later;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  io.restart();
  while (!look(asleep)) {
    if (std::chrono::steady_clock::now() > give_up) return ::testing::AssertionFailure() << "a thread never fell asleep";
    io.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < 100; ++i) {
    io.poll();
    std::this_thread::yield();
  }
  const bool still = look(later);
  for (size_t i = 0; i < tids.size(); ++i) {
    if (!still || later[i].sleeps != asleep[i].sleeps) {
      return ::testing::AssertionFailure() << "thread " << tids[i] << " woke: state " << later[i].state << ", "
                                           << later[i].sleeps - asleep[i].sleeps << " more sleeps";
    }
  }
  return ::testing::AssertionSuccess();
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
