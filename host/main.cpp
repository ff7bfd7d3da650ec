// veltrano: the host executable. It calls the core's entry first; the core
// runs process modes and one-shot commands itself and ends the process, or
// returns true when the UI is to start here. Only then it loads the UI
// (libveltrano_gui.so, host/gui_main.cpp), so a background server maps no Qt.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" bool veltrano_core_main();

namespace {
bool has(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

constexpr const char* kGuiModule = "libveltrano_gui.so";
constexpr const char* kGuiEntry = "veltrano_gui_main";
using GuiEntry = int (*)(int, char**);

int run_gui(int argc, char** argv) {
  // Found through this executable's run path. Global: the core finds the
  // module's texture plugin entry by name in the process's image.
  void* handle = ::dlopen(kGuiModule, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* e = ::dlerror();
    std::fprintf(stderr, "Veltrano: cannot load the UI (%s): %s\n", kGuiModule, e != nullptr ? e : "not found");
    return 1;
  }
  ::dlerror();
  void* sym = ::dlsym(handle, kGuiEntry);
  if (sym == nullptr) {
    const char* e = ::dlerror();
    std::fprintf(stderr, "Veltrano: the UI module has no entry %s: %s\n", kGuiEntry, e != nullptr ? e : "not found");
    return 1;
  }
  // Never closed: the UI's libraries clean up at exit.
  return reinterpret_cast<GuiEntry>(sym)(argc, argv);
}
}  // namespace

int main(int argc, char** argv) {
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
