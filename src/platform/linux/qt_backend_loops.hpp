// The loops inside the Qt backends module (see platform/qt_backends.hpp),
// each on the calling (main) thread, each making the process's one
// QApplication. The module's entry hands them to the core.
#pragma once

#include <string>

#include "platform/qt_backends.hpp"

namespace platform::qt_backends {

kmr_common::Result<int> run_qt_tray(const TraySpec& spec, const std::string& display, const Host& host);
kmr_common::Status run_qt_whiteboard(const WhiteboardChannel& channel);

}  // namespace platform::qt_backends
