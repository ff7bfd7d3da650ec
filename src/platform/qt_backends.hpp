// The Qt backends of the tray icon and of the whiteboard's windows live in a
// module of their own (libveltrano_qt_backends.so) that only the "--tray" and
// "--whiteboard" processes load, so a background server maps no Qt at all.
//
// The module keeps none of the core's state: it logs and registers how its
// loop quits through the Host the core lends it, and the whiteboard's channel
// stays in the core. Core and module come from one build, so the table
// passes C++ types; its version guards against a module left from another.
//
// load_qt_backends() opens the module once per process (found beside the
// library that asks, through its run path) and keeps it; any thread. A
// missing or foreign module is an error with its reason, never a crash.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"
#include "platform/tray_icon.hpp"
#include "whiteboard/client_table.hpp"

namespace platform::qt_backends {

inline constexpr const char* kModuleFile = "libveltrano_qt_backends.so";
inline constexpr const char* kEntryName = "veltrano_qt_backends";
inline constexpr uint32_t kAbiVersion = 1;

// What the core lends a backend while its loop runs.
struct Host {
  std::function<void(std::string_view line)> log_error;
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
  uint32_t abi_version;
  // The tray's loop on the calling thread on the display named (reachable).
  kmr_common::Result<int> (*run_tray)(const TraySpec& spec, const std::string& display, const Host& host);
  // The whiteboard's windows on the calling thread until an Exit.
  kmr_common::Status (*run_whiteboard)(const WhiteboardChannel& channel, const Host& host);
};

using Entry = const Backends* (*)();

kmr_common::Result<const Backends*> load_qt_backends();

namespace testing {
// Opens `file` as load_qt_backends opens the module, without keeping the result.
kmr_common::Result<const Backends*> open_module(const std::string& file);
}  // namespace testing

}  // namespace platform::qt_backends
