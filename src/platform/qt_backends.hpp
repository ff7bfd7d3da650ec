// The Qt backends of the tray icon and of the whiteboard's windows live in a
// module of their own (libveltrano_qt_backends.so) that only the "--tray" and
// "--whiteboard" processes load, so a background server maps no Qt at all.
//
// It is a shared module (kmr_common/module): its entry takes the core's
// ModuleHost, so its log lines pass the core's logger, and returns the
// Backends table. It keeps none of the core's state: it registers how its
// loop quits through the Host below, and the whiteboard's channel stays in
// the core. Core and module come from one build, so the table passes C++
// types; a change to it bumps kModuleAbi, which refuses a module of another.
//
// load_qt_backends() opens the module through kmr_common::module::open_module
// (found where every module is, once per process, the answer kept); any
// thread. A missing or foreign module is an error with its reason, never a
// crash.
#pragma once

#include <functional>
#include <string>

#include "kmr_common/base/result.hpp"
#include "platform/tray_icon.hpp"
#include "whiteboard/client_table.hpp"

namespace platform::qt_backends {

inline constexpr const char* kModuleFile = "libveltrano_qt_backends.so";
// The ModuleHost form's own name: a module left of the older form (no host
// argument) has "no entry point" instead of taking a call it cannot read.
inline constexpr const char* kEntryName = "veltrano_qt_module";

// What the core lends the tray while its loop runs.
struct Host {
  // platform::set_quit_gui_hook of the core; an empty function clears it.
  std::function<void(std::function<void()>)> set_quit_hook;
};

// The whiteboard's channel, run by the core: started once the windows exist
// with the function that posts to them (any thread; false once the loop has
// ended), stopped and joined after the loop.
struct WhiteboardChannel {
  std::function<void(std::function<bool(marivolte::whiteboard::Outgoing)> post)> start;
  std::function<void()> stop;
};

struct Backends {
  // The tray's loop on the calling thread on the display named (reachable).
  kmr_common::Result<int> (*run_tray)(const TraySpec& spec, const std::string& display, const Host& host);
  // The whiteboard's windows on the calling thread until an Exit.
  kmr_common::Status (*run_whiteboard)(const WhiteboardChannel& channel);
};

kmr_common::Result<const Backends*> load_qt_backends();

}  // namespace platform::qt_backends
