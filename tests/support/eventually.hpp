// The one wait of tests that watch another thread or process: polls `done`
// every `step` until it holds. `limit` is a hang guard, never a measured
// time: a test that must see something NOT happen waits on a barrier (an
// answer that comes after it) and then looks once, with a limit of 0.
// UI tests wait in tests/ui/gui_wait.hpp instead, which turns the GUI loop.
#pragma once

#include <chrono>
#include <thread>

namespace marivolte::testing {

template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(step);
  }
  return true;
}

}  // namespace marivolte::testing
