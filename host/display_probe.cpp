/*
 * Tests a display by really connecting to its server and hanging up at once, since a set variable
 * does not prove that anything listens. A platform named in QT_QPA_PLATFORM decides which server
 * is tried; without one, X goes first and Wayland second. The result is either nothing or a
 * finished line for the user.
 */
#include "host/display_probe.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace veltrano::host {

namespace {

// An unset variable and an empty one read the same here, so callers test only for empty.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

bool x_opens(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  const bool ok = xcb_connection_has_error(c) == 0;
  // xcb_connect returns an object even when it fails, so it is released on both paths.
  xcb_disconnect(c);
  return ok;
}

// The compositor's socket: $WAYLAND_DISPLAY, relative to $XDG_RUNTIME_DIR unless absolute.
bool wayland_opens(const std::string& display) {
  std::string path = display;
  if (!path.starts_with('/')) {
    const std::string runtime = env("XDG_RUNTIME_DIR");
    if (runtime.empty()) return false;
    path = runtime + "/" + display;
  }
  sockaddr_un addr{};
  // Room must remain for the closing zero, which the copy leaves to the zeroed addr: with a
  // 108-byte sun_path, 107 characters fit and 108 are refused.
  if (path.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string x_problem(const std::string& display) {
  if (display.empty()) {
    return "veltrano: cannot open the display (DISPLAY is unset): set DISPLAY to a running X server";
  }
  return "veltrano: cannot open the display " + display + ": set DISPLAY to a running X server";
}

}  // namespace

std::optional<std::string> display_problem() {
  const std::string platform = env("QT_QPA_PLATFORM");
  const std::string x = env("DISPLAY");
  const std::string wayland = env("WAYLAND_DISPLAY");
  // A platform chosen by hand: only the two that need a server are checked.
  if (platform.starts_with("xcb")) {
    if (x_opens(x)) return std::nullopt;
    return x_problem(x);
  }
  if (platform.starts_with("wayland")) {
    if (wayland_opens(wayland)) return std::nullopt;
    return "veltrano: cannot open the Wayland display " + wayland + ": set WAYLAND_DISPLAY to a running compositor";
  }
  if (!platform.empty()) return std::nullopt;
  // When both servers answer, X wins and the environment stays untouched.
  if (!x.empty() && x_opens(x)) return std::nullopt;
  if (!wayland.empty() && wayland_opens(wayland)) {
    ::setenv("QT_QPA_PLATFORM", "wayland", 1);
    return std::nullopt;
  }
  if (x.empty() && !wayland.empty()) {
    return "veltrano: cannot open the Wayland display " + wayland + " and DISPLAY is unset: set DISPLAY to a running X server";
  }
  return x_problem(x);
}

}  // namespace veltrano::host
