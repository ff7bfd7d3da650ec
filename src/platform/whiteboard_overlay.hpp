// The whiteboard overlay process ("--whiteboard"): one transparent,
// click-through window per screen, on top of everything, drawing the
// pointers and clicks that the background server sends over the
// "_whiteboard" channel. Runs the window loop on the calling (main) thread
// and the channel's listener on a thread of its own; returns when a
// connection ends (its Exit) or the windows cannot be made. The windows are
// the Qt backends module's (platform/qt_backends.hpp), loaded only here.
#pragma once

#include "kmr_common/base/result.hpp"

namespace platform {

kmr_common::Status run_whiteboard_overlay();

}  // namespace platform
