// The core library's exported entry: the host executable calls it first,
// before any window exists. It returns true when the UI is to start in this
// process; every other outcome ends the process here. No exception leaves it.
#pragma once

#include <cstddef>

extern "C" {
__attribute__((visibility("default"))) bool veltrano_core_main();
// The process's arguments (without the program path) as the host keeps
// them, read in place of its command line; call before veltrano_core_main.
__attribute__((visibility("default"))) void veltrano_core_adopt_args(int count, const char* const* args);
// The host's way to end its UI: the hook runs for quit_gui and for the
// connection manager's quit (from any thread; the host queues it to its loop).
__attribute__((visibility("default"))) void veltrano_set_gui_quit_hook(void (*hook)(void));
// The host's end of its UI: stops the core's owned threads and waits for them
// while the UI they report to still exists, so none outlives it at exit.
__attribute__((visibility("default"))) void veltrano_end_core_threads(void);
// The host's way to open its UI module: the core's module loader
// (kmr_common/module) over C. The module's factory, or null with the English
// reason in `error` (cut to fit, always terminated when error_size > 0).
__attribute__((visibility("default"))) const void* veltrano_open_module(const char* file, const char* entry,
                                                                         bool global, char* error,
                                                                         size_t error_size);
}

namespace marivolte::core_main {

// The entry over a given environment; returns the exit status, or -1 when the
// UI is to start. SIGPIPE is set to ignored first.
struct CoreMainEnv;
int run_entry(CoreMainEnv& env);
// The program's own way to run itself again and read what it prints (the
// bridge's capture_me: the window's update check runs there).
void capture_me_through_this_program();

}  // namespace marivolte::core_main
