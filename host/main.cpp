// veltrano: the host executable. It calls the core's entry first; the core
// runs process modes and one-shot commands itself and ends the process, or
// returns true when the UI is to start here. Only then it loads the UI
// (libveltrano_gui.so, host/gui_main.cpp) through the core's module loader,
// so a background server maps no Qt.
#include <cstdio>
#include <string>
#include <string_view>

#include "core_main/entry.hpp"
#include "host/display_probe.hpp"
#include "host/gui_module.hpp"

namespace {
int run_gui(int argc, char** argv) {
  namespace vh = veltrano::host;
  char why[1024] = "";
  const void* table = veltrano_open_module(vh::kGuiModule, vh::kGuiEntry, true, why, sizeof why);
  if (table == nullptr) {
    std::fprintf(stderr, "veltrano: cannot load the UI: %s\n", why);
    return 1;
  }
  return static_cast<const vh::GuiModule*>(table)->run(argc, argv);
}

// The home window's start, which starts the background server too: its
// display is checked before anything runs.
bool home_window_start(int argc, char** argv) {
  if (argc <= 1) return true;
  const std::string_view first = argv[1];
  if (!first.starts_with('-') && first.find("://") != std::string_view::npos) return true;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--noinstall") return true;
  }
  return false;
}

int no_display(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (home_window_start(argc, argv)) {
    if (auto why = veltrano::host::display_problem()) return no_display(*why);
  }
  if (!veltrano_core_main()) return 1;
  // Any other start of the UI (a link's window, the connection manager).
  if (auto why = veltrano::host::display_problem()) return no_display(*why);
  return run_gui(argc, argv);
}
