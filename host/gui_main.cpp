// libveltrano_gui.so: the UI's start, loaded by the host executable only when
// the UI is to start here (host/main.cpp), so the process modes the core runs
// (a background server, the tray) map no Qt and no UI library. It makes the
// one QApplication, the window host, and runs App with argv[1..]. It also
// carries the texture plugin entry the core finds by name in the process's
// image, so the host loads it into the global scope (host/gui_module.hpp).
#include <QApplication>
#include <QIcon>
#include <QMetaObject>
#include <QStringList>

#include <cstdio>
#include <exception>

#include "host/gui_module.hpp"
#include "host/window_host.hpp"
#include "kmr_common/module/shared_module.hpp"
#include "ui/app/app.hpp"
#include "ui/app/log_route.hpp"
#include "veltrano_bridge.h"

extern "C" void veltrano_set_gui_quit_hook(void (*hook)(void));
extern "C" void veltrano_end_core_threads(void);

namespace {
// The core's quit comes from any thread: the loop ends on its own thread.
void queued_quit() {
  if (auto* app = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
  }
}

int run(int argc, char** argv) {
  const veltrano::ui::QtLogRoute logs;  // every UI line into the core's log, from the first
  QApplication app(argc, argv);
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/assets/icon.svg")));  // every window's
  QApplication::setDesktopFileName(QStringLiteral(VELTRANO_APP_ID));  // the installed entry's name
  QApplication::setQuitOnLastWindowClosed(false);  // closing windows only hides them; terminate ends the run
  veltrano_set_gui_quit_hook(&queued_quit);
  int code = 0;
  {
    veltrano::host::WindowHost host;
    host.setCore(veltrano::ui::makeProcessCore());
    veltrano::ui::App ui(host, [] { return veltrano::ui::makeProcessCore(); });
    host.setStarter([&ui](int, const QStringList& args) { ui.main(args); });
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    ui.main(args);
    code = QApplication::exec();
    veltrano_set_gui_quit_hook(nullptr);
    // The core's threads end while the UI they post to is still here.
    veltrano_end_core_threads();
    // A session's threads may still be winding down: what they post from
    // now on reaches no window, none of the UI's ports, none of its statics.
    veltrano_set_post_function(nullptr);
  }
  return code;
}

int guarded_run(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    veltrano_set_gui_quit_hook(nullptr);
    std::fprintf(stderr, "Veltrano: the UI failed: %s\n", e.what());
  } catch (...) {
    veltrano_set_gui_quit_hook(nullptr);
    std::fprintf(stderr, "Veltrano: the UI failed\n");
  }
  return 1;
}
}  // namespace

// The UI's lines reach the core's log through the bridge (QtLogRoute), so the
// module adopts no logging; it only refuses a host of another build.
extern "C" __attribute__((visibility("default"))) const void* veltrano_gui_module(
    const kmr_common::module::ModuleHost* host) {
  if (!kmr_common::module::host_of_this_build(host)) return nullptr;
  static const veltrano::host::GuiModule gui{&guarded_run};
  return &gui;
}
