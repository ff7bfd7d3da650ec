// veltrano: the host executable. It calls the core's entry first; the core
// runs process modes and one-shot commands itself and ends the process, or
// returns true when the UI is to start here. Then it makes the one
// QApplication, the window host, and runs App with argv[1..].
#include <QApplication>
#include <QMetaObject>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

#include "host/window_host.hpp"
#include "ui/app/app.hpp"

extern "C" bool veltrano_core_main();
extern "C" void veltrano_set_gui_quit_hook(void (*hook)(void));

namespace {
// The core's quit comes from any thread: the loop ends on its own thread.
void queued_quit() {
  if (auto* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }
}
bool has(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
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
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);  // closing windows only hides them; terminate ends the run
  veltrano_set_gui_quit_hook(&queued_quit);
  int code = 0;
  {
    veltrano::host::WindowHost host;
    veltrano::ui::App ui(host, [] { return veltrano::ui::makeProcessCore(); });
    host.setStarter([&ui](int, const QStringList& args) { ui.main(args); });
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    ui.main(args);
    code = QApplication::exec();
    veltrano_set_gui_quit_hook(nullptr);
  }
  return code;
}
