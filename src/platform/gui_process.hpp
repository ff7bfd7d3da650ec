// Ending the application's GUI process: the windowing loop that runs in this
// process (the tray's, the UI's) registers how it quits; without one the
// process exits with status 0. Any thread.
#pragma once

#include <functional>

namespace platform {

void quit_gui();
// Set by the loop when it starts, cleared (empty function) when it ends.
void set_quit_gui_hook(std::function<void()> hook);

}  // namespace platform
