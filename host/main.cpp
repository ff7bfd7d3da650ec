// veltrano: the host executable. It calls the core's entry first; the core
// runs process modes and one-shot commands itself and ends the process, or
// returns true when the UI is to start here. Only then it loads the UI
// (libveltrano_gui.so, host/gui_main.cpp) through the core's module loader,
// so a background server maps no Qt.
#include <cstdio>
#include <cstdlib>

#include <iostream>
#include <string>
#include <vector>

#include "core_main/entry.hpp"
#include "host/gui_module.hpp"
#include "host/launch_args.hpp"

namespace {
bool has(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

int run_gui(int argc, char** argv) {
  namespace vh = veltrano::host;
  char why[1024] = "";
  const void* table = veltrano_open_module(vh::kGuiModule, vh::kGuiEntry, true, why, sizeof why);
  if (table == nullptr) {
    std::fprintf(stderr, "Veltrano: cannot load the UI: %s\n", why);
    return 1;
  }
  return static_cast<const vh::GuiModule*>(table)->run(argc, argv);
}
}  // namespace

int main(int raw_argc, char** raw_argv) {
  // First of all: the secrets leave the command line every local user reads.
  veltrano::host::LaunchArgs launch(raw_argc, raw_argv, std::cin);
  {
    const std::vector<std::string> tail = launch.tail();
    std::vector<const char*> items;
    for (const auto& a : tail) items.push_back(a.c_str());
    veltrano_core_adopt_args(static_cast<int>(items.size()), items.data());
  }
  const int argc = launch.argc();
  char** argv = launch.argv();
  const bool display = has("DISPLAY") || has("WAYLAND_DISPLAY") || has("QT_QPA_PLATFORM");
  // A plain start is only the home window: without a display it starts nothing.
  if (argc <= 1 && !display) {
    std::fprintf(stderr, "Veltrano: no display\n");
    return 1;
  }
  if (!veltrano_core_main()) return 1;
  if (!display) {
    std::fprintf(stderr, "Veltrano: no display\n");
    return 1;
  }
  return run_gui(argc, argv);
}
