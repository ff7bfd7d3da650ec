// A display server of gamma ramps for the screen blackout, and a task runner
// whose delayed tasks run when the test moves its clock. Single-threaded:
// the test's thread calls everything.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kmr_common/config/clock.hpp"
#include "platform/privacy_blackout.hpp"

namespace fakes {

class FakeGammaDisplays final : public platform::GammaDisplays {
 public:
  struct Display {
    std::string key;
    uint32_t size = 256;
    platform::GammaRamp ramp;
    bool unreadable = false;
  };
  // A display with a ramp 0, 1, 2, ... scaled to full range.
  void add(uint32_t id, std::string key, uint32_t size = 256) {
    platform::GammaRamp r;
    for (int c = 0; c < 3; ++c)
      for (uint32_t i = 0; i < size; ++i) r.push_back(static_cast<uint16_t>(size > 1 ? i * 65535 / (size - 1) : 0));
    displays[id] = {std::move(key), size, std::move(r), false};
  }
  static platform::GammaRamp identity(uint32_t size = 256) {
    FakeGammaDisplays f;
    f.add(1, "x", size);
    return f.displays[1].ramp;
  }
  bool black(uint32_t id) const {
    const auto& r = displays.at(id).ramp;
    return std::all_of(r.begin(), r.end(), [](uint16_t v) { return v == 0; });
  }

  std::vector<platform::GammaDisplay> online() override {
    std::vector<platform::GammaDisplay> out;
    for (const auto& [id, d] : displays) out.push_back({id, d.key});
    return out;
  }
  kmr_common::Result<uint32_t> ramp_size(uint32_t id) override {
    if (!displays.contains(id)) return kmr_common::make_error("no such display");
    return displays[id].size;
  }
  kmr_common::Result<platform::GammaRamp> read_ramp(uint32_t id) override {
    if (!displays.contains(id) || displays[id].unreadable) return kmr_common::make_error("cannot read the ramp");
    ++reads;
    return displays[id].ramp;
  }
  kmr_common::Status write_ramp(uint32_t id, const platform::GammaRamp& ramp) override {
    if (!displays.contains(id)) return kmr_common::make_error("no such display");
    displays[id].ramp = ramp;
    return {};
  }
  kmr_common::Status set_local_input(bool enabled) override {
    input_enabled = enabled;
    return {};
  }

  std::map<uint32_t, Display> displays;
  bool input_enabled = true;
  int reads = 0;
};

class ManualTaskRunner final : public platform::TaskRunner {
 public:
  explicit ManualTaskRunner(kmr_common::config::ManualClock& clock) : clock_(clock) {}
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    tasks_.push_back({clock_.steady_now() + delay, std::move(task)});
  }
  // Moves the clock on by `d` and runs every task whose time has come, in time order.
  void advance(std::chrono::milliseconds d) {
    const auto until = clock_.steady_now() + d;
    for (;;) {
      auto it = std::min_element(tasks_.begin(), tasks_.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
      if (it == tasks_.end() || it->at > until) break;
      auto task = std::move(*it);
      tasks_.erase(it);
      if (task.at > clock_.steady_now()) clock_.advance(task.at - clock_.steady_now());
      task.run();
    }
    if (until > clock_.steady_now()) clock_.advance(until - clock_.steady_now());
  }
  size_t pending() const { return tasks_.size(); }

 private:
  struct Task {
    std::chrono::steady_clock::time_point at;
    std::function<void()> run;
  };
  kmr_common::config::ManualClock& clock_;
  std::vector<Task> tasks_;
};

}  // namespace fakes
