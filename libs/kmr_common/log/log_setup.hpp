// Logging set-up: connects the facade (log.hpp) to the process's log files.
//
// init_log runs once per process, called by the command-line entry with its
// role ("server", "cm", "tray", or empty) and by the bridge's initialisation
// with "ux_ffi"; whichever comes first wins and later calls return nothing.
// It picks the filter (the VELTRANO_LOG environment variable when it holds a
// valid filter, else kDefaultLogFilter), the folder (the log folder plus the
// role as a sub-folder), daily and 16 MiB rotation keeping 90 files and at
// most 256 MiB, and the
// line format
//   [2024-05-01 12:00:00.123456 +02:00] INFO [kmr_common::udp:42] message
// The caller keeps the handle for the life of the process; dropping it stops
// the file log (lines go to stderr again). Any thread may call.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kmr_common/log/log.hpp"

namespace kmr_common::log {

inline constexpr const char* kLogFilterEnv = "VELTRANO_LOG";

// Debug for our code. Third-party libraries whose messages are forwarded log
// under these targets: HTTP client, TLS, the WebRTC stack and its SCTP layer
// and the window-system toolkit at warn; ICE internals and the WebRTC stack's
// peer connection at error, since they report every candidate.
inline constexpr std::string_view kDefaultLogFilter =
    "debug,curl=warn,openssl=warn,gstreamer::webrtc=warn,gstreamer::sctp=warn,xcb=warn,"
    "gstreamer::nice=error,gstreamer::webrtc::peer_connection=error";

struct LogSetup {
  std::filesystem::path log_dir;  // Config::log_path()
  std::string file_base = "veltrano";
  // Reads the filter variable; the process environment when unset.
  std::function<std::optional<std::string>(const char*)> getenv;
  // Rotation clock; the system clock when unset.
  std::function<std::chrono::system_clock::time_point()> now;
  uint64_t max_file_bytes = 16777216;
  size_t max_files = 90;
  uint64_t max_total_bytes = 268435456;  // of the role's files together
  // No file unless a warning or an error is logged (a one-shot command that
  // goes well leaves none); the lines before it are written first.
  bool only_if_warned = false;
};

class LogHandle {
 public:
  struct State;
  explicit LogHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}
  LogHandle(LogHandle&&) noexcept = default;
  LogHandle& operator=(LogHandle&&) noexcept = default;
  ~LogHandle();
  // The file being written now.
  std::filesystem::path current_file() const;
  void flush() const;

 private:
  std::shared_ptr<State> state_;
};

// Writes out every line logged so far and goes on on stderr: for a process
// that ends at once (std::_Exit) and would otherwise lose the buffered lines.
void finish_before_exit();

// The once-per-process set-up. Nothing on a later call or when the files cannot be opened.
std::optional<LogHandle> init_log(bool async_writing, std::string_view name, LogSetup setup);
// Lets the next init_log run the set-up again (tests).
void reset_init_log_once();

// The set-up itself, without the once-guard.
std::optional<LogHandle> start_file_log(bool async_writing, std::string_view name, LogSetup setup);

}  // namespace kmr_common::log
