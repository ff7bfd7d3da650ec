// The plain C exports beside the wire entries: the RGBA frame readers and
// the application-delegate hook, which hands an icon click to the platform layer,
// and the UI's log line.
#pragma once

#include <string_view>

namespace marivolte::ux {

// A UI line (level as kmr_common::log::Level, out-of-range clamped) under the
// UI's target, filtered and rate-gated as the core's own lines.
void log_ui_line(int level, std::string_view text);

int plain_exports_anchor();

}  // namespace marivolte::ux
