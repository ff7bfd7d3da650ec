// The screen blackout of privacy mode: every online display's gamma ramp is
// saved and zeroed and the machine's own keyboards and pointers are switched
// off (injected input still passes); displays added while it is on are
// blacked out too, and for 5 s after each display change a 200 ms monitor
// zeroes again any ramp that someone else put back. Off restores the saved
// ramps and the input.
//
// ScreenBlackout is that logic over GammaDisplays (the display server) and a
// TaskRunner (delayed work on a thread of the owner's); make_privacy_blackout()
// is the X11 one: RandR CRTC gamma, XInput 2 "Device Enabled", RandR change
// events read on a thread it owns and joins.
// Threading: any thread calls set_privacy_mode(); display_changed() and the
// runner's tasks run on the runner's thread. One lock guards the state, and
// nothing waits for another thread while holding it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/clock.hpp"
#include "privacy_mode/macos/macos_impl.hpp"

namespace platform {

// n red, n green, then n blue samples.
using GammaRamp = std::vector<uint16_t>;

struct GammaDisplay {
  uint32_t id = 0;   // the display server's id (a RandR CRTC)
  std::string key;   // stable across changes (its output's name); empty: unknown
};

class GammaDisplays {
 public:
  virtual ~GammaDisplays() = default;
  virtual std::vector<GammaDisplay> online() = 0;
  // Samples per colour; 0 when the display has no ramp.
  virtual kmr_common::Result<uint32_t> ramp_size(uint32_t id) = 0;
  virtual kmr_common::Result<GammaRamp> read_ramp(uint32_t id) = 0;
  virtual kmr_common::Status write_ramp(uint32_t id, const GammaRamp& ramp) = 0;
  // Off: the machine's own keyboards and pointers send nothing.
  virtual kmr_common::Status set_local_input(bool enabled) = 0;
};

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

enum class DisplayChange { kAdded, kRemoved, kModeChanged };

class ScreenBlackout final : public marivolte::privacy_mode::Blackout {
 public:
  static constexpr std::chrono::milliseconds kMonitorTick{200};
  static constexpr std::chrono::milliseconds kMonitorPeriod{5000};

  ScreenBlackout(GammaDisplays& displays, TaskRunner& runner, const kmr_common::config::Clock& clock)
      : displays_(displays), runner_(runner), clock_(clock) {}

  kmr_common::Status set_privacy_mode(bool on) override;
  void on_forced_off(std::function<void()> handler) override;
  void display_changed(uint32_t id, DisplayChange change);
  bool is_on();

 private:
  kmr_common::Status turn_on_locked();
  kmr_common::Status turn_off_locked();
  kmr_common::Status save_ramp_locked(const GammaDisplay& d);
  kmr_common::Status zero_locked(uint32_t id);
  kmr_common::Status restore_locked();
  void start_monitor_locked(const char* reason);
  void tick(uint64_t generation);
  void request_shutdown_locked(const std::string& reason);
  void deferred_shutdown(uint64_t generation);

  GammaDisplays& displays_;
  TaskRunner& runner_;
  const kmr_common::config::Clock& clock_;
  std::mutex mu_;
  bool on_ = false;
  bool shutdown_requested_ = false;
  bool monitor_running_ = false;
  uint64_t generation_ = 0;  // one per turn-on: a stale tick or shutdown does nothing
  std::chrono::steady_clock::time_point monitor_start_{};
  std::map<std::string, GammaRamp> saved_;
  std::function<void()> forced_off_;
};

// The X11 blackout of the X server named `display` (empty: $DISPLAY); an
// error says "not available on this machine" without X, RandR or XInput 2.
//
// X keeps zeroed ramps and switched-off devices after their client died, so
// with `keeper` (a program and its arguments that run run_privacy_keeper())
// each turn-on first starts that keeper, and fails when it does not come up:
// should this process end while privacy mode is on, the keeper puts back the
// ramps and devices it found. Empty: no keeper.
kmr_common::Result<std::unique_ptr<marivolte::privacy_mode::Blackout>> make_privacy_blackout(
    const std::string& display = {}, const kmr_common::config::Clock& clock = kmr_common::config::process_clock(),
    std::vector<std::string> keeper = {});

// The keeper's body (platform/restore_keeper.hpp): the display's name as
// the owner's line; notes every online display's ramp and the machine's own
// input devices that are on; on the owner's death puts back what it noted
// (a display it did not know that is black gets a plain ramp).
kmr_common::Status run_privacy_keeper();

}  // namespace platform
