// Which display holds the user's focus: the display of the window with the
// keyboard focus, else the one under the pointer.
//
// The X11 backend reads _NET_ACTIVE_WINDOW (set by the window manager) and
// takes the RandR monitor that holds the window's centre; without an active
// window it takes the monitor under the pointer.
// Threading: one caller at a time (the "window_focus" service's thread).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"

namespace platform {

class FocusLocator {
 public:
  virtual ~FocusLocator() = default;
  // The index, in `displays`, of the first display whose name is the focused
  // monitor's id in decimal; none when nothing matches.
  virtual std::optional<size_t> main_display_id(const std::vector<kmr::DisplayInfo>& displays) = 0;
};

// An empty name means $DISPLAY.
kmr_common::Result<std::unique_ptr<FocusLocator>> make_focus_locator(const std::string& display_name = {});

}  // namespace platform
