// Whether the window start can open its display, asked before anything of
// the start runs: Qt aborts the process on a display it cannot open, and a
// background server started first would be left behind.
#pragma once

#include <optional>
#include <string>

namespace veltrano::host {

// Nothing when the platform Qt will use can be opened; else the one line for
// stderr. With only a Wayland display usable it sets QT_QPA_PLATFORM to
// "wayland", so that Qt does not try X first.
std::optional<std::string> display_problem();

}  // namespace veltrano::host
