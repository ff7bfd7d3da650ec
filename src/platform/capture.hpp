// Display capture service of the platform layer: the machine's displays and a
// capturer per display.
//
// The Linux backend talks to the X server named by $DISPLAY (or the name given)
// through xcb: XRandR monitors make the display list (the whole root screen
// when RandR lists none), and each capturer grabs its monitor's rectangle with
// MIT-SHM (plain GetImage where the server cannot share memory) on a capture
// thread that it owns and joins when destroyed.
// Threading: a backend is used by one thread at a time; each capturer by its
// owner's thread (see variz/capture/capturer.hpp).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "variz/capture/capturer.hpp"
#include "variz/capture/displays.hpp"

namespace platform {

class DisplayBackend {
 public:
  virtual ~DisplayBackend() = default;
  // The displays in the server's order; ids stay valid while the display exists.
  virtual kmr_common::Result<std::vector<variz::MonitorDesc>> monitors() = 0;
  // Starts capturing the display with this id (frames of its capture size, BGRA).
  virtual kmr_common::Result<std::unique_ptr<variz::DisplayCapturer>> new_capturer(uint32_t display_id) = 0;
};

// An empty name means $DISPLAY.
kmr_common::Result<std::unique_ptr<DisplayBackend>> make_display_backend(const std::string& display_name = {});

}  // namespace platform
