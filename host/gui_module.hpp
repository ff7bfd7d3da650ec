// The UI module as the host opens it (host/main.cpp, through the core's
// module loader) and as it presents itself (host/gui_main.cpp): opened global,
// since the core finds the module's texture plugin entry by name in the
// process's image; its entry returns this table.
#pragma once

namespace veltrano::host {

inline constexpr const char* kGuiModule = "libveltrano_gui.so";
// The ModuleHost form's own name: a module left of the older form (no host
// argument) has "no entry point" instead of taking a call it cannot read.
inline constexpr const char* kGuiEntry = "veltrano_gui_module";

struct GuiModule {
  // The UI's run on the calling (main) thread; the process's exit code.
  int (*run)(int argc, char** argv);
};

}  // namespace veltrano::host
