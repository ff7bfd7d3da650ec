// The tray's loop from the core's side: the display is checked here, the
// icon and its loop are the Qt backends module's, loaded only now.
#include <xcb/xcb.h>

#include <cstdlib>

#include "kmr_common/base/result.hpp"
#include "platform/gui_process.hpp"
#include "platform/qt_backends.hpp"
#include "platform/tray_icon.hpp"

namespace platform {

namespace {

// Qt ends the process when it cannot open its display: ask the X server first.
kmr_common::Status display_reachable(const std::string& name) {
  if (name.empty()) return kmr_common::make_error("no display for the tray");
  xcb_connection_t* c = xcb_connect(name.c_str(), nullptr);
  const bool ok = xcb_connection_has_error(c) == 0;
  xcb_disconnect(c);
  if (!ok) return kmr_common::make_error("cannot connect to the display " + name + " for the tray");
  return kmr_common::ok_status();
}

}  // namespace

kmr_common::Result<int> run_tray_loop(const TraySpec& spec, const std::string& display_name) {
  const char* env = std::getenv("DISPLAY");
  const std::string display = !display_name.empty() ? display_name : (env ? env : "");
  KMR_TRY(display_reachable(display));
  KMR_TRY_ASSIGN(const qt_backends::Backends* qt, qt_backends::load_qt_backends());
  qt_backends::Host host;
  host.set_quit_hook = [](std::function<void()> hook) { set_quit_gui_hook(std::move(hook)); };
  return qt->run_tray(spec, display, host);
}

}  // namespace platform
