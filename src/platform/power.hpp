// Power service of the platform layer: wakes the display when a peer arrives.
//
// The Linux backend talks to the X server named by DISPLAY: it resets the
// screen saver and, where the server has DPMS, forces the monitor on. Without
// an X server it fails with "not available on this machine".
// Threading: any thread; each call opens and closes its own connection.
#pragma once

#include <string>

#include "kmr_common/base/result.hpp"

namespace platform {

// `display` empty: the one named by DISPLAY.
kmr_common::Status wake_display(const std::string& display = {});

}  // namespace platform
