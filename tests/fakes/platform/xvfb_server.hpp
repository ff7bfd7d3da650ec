// A private Xvfb for tests and benchmarks: started on a free display number
// (the server picks it and reports it through -displayfd) and stopped by the
// destructor, which waits for the process to end.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace fakes {

class XvfbServer {
 public:
  struct Options {
    std::string screen = "1920x1080x24";  // WxHxDEPTH of screen 0
    bool randr = true;
  };
  static kmr_common::Result<std::unique_ptr<XvfbServer>> start(const Options& options);
  ~XvfbServer();
  // Ends the server (every connection to it is hung up) and starts a new one
  // on the same display, the number held all along so no other test's server
  // takes it in between (a log-out and log-in).
  kmr_common::Status restart();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  pid_t pid() const { return pid_; }  // for benchmarks that weigh the server's work

  // Runs an X client program (argv[0] looked up in PATH) against this server
  // and waits for it; an error unless it exits with 0.
  kmr_common::Status run_client(const std::vector<std::string>& argv) const;

  // Each input device's name and whether it is enabled, as XInput 2 reports
  // them to a client of this server; empty when it cannot be asked.
  std::map<std::string, bool> input_devices() const;
  // Each CRTC's gamma ramp (n red, n green, n blue samples) as RandR reports
  // it to a client of this server; empty when it cannot be asked.
  std::vector<std::vector<uint16_t>> gamma_ramps() const;

  // Moves the pointer to (x, y) on the root window and waits until the
  // server has done it.
  void warp_pointer(int16_t x, int16_t y) const;

  // The screen's colour at (x, y) as 0xRRGGBB, read from the root window as a
  // client of this server sees it; none when it cannot be read.
  std::optional<uint32_t> pixel(int x, int y) const;

  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
  };
  // A mapped top-level window (a child of the root) with its title
  // (_NET_WM_NAME, else WM_NAME), its place on the screen, and the rectangles
  // of its bounding and input shapes (X Shape extension, relative to the window).
  struct Window {
    std::string title;
    Rect geometry;
    std::vector<Rect> bounding;
    std::vector<Rect> input;
  };
  std::vector<Window> windows() const;

 private:
  XvfbServer() = default;
  kmr_common::Status launch(int number);
  void stop();
  Options options_;
  pid_t pid_ = -1;
  std::string display_;
  int number_lock_ = -1;  // held while the server runs: no other test's server takes its number
};

}  // namespace fakes
