// LogThrottle: a rate gate for one repeated log message.
//
// A gate is a process-wide constant per message text, e.g.
//   static LogThrottle gate{std::chrono::seconds(30)};
//   if (auto line = gate.line("Failed to read config2; skipping save: " + e))
//     KMR_LOG_ERROR(logger, "{}", *line);
// It lets the first occurrence pass, then at most one per interval, and the line
// that passes says how many occurrences it stands for (itself included) with the
// suffix " (x" + n + ")" when n > 1. Sites that log the same text share a gate.
// Any thread may use a gate; its mutex is held only while counting.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kmr_common::config {

class LogThrottle {
 public:
  constexpr explicit LogThrottle(std::chrono::nanoseconds interval) : interval_(interval) {}
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // Counts one occurrence at `now`. Returns the number of occurrences the
  // passing line stands for, or nothing when the line is held back.
  std::optional<uint64_t> check(std::chrono::steady_clock::time_point now);
  // The same on the process clock.
  std::optional<uint64_t> check();

  // check() plus the caller convention: the message, with " (xN)" for N > 1.
  std::optional<std::string> line(std::string_view message);

  // Back to "never passed" (tests).
  void reset();

 private:
  std::mutex mu_;
  uint64_t count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_pass_;
  std::chrono::nanoseconds interval_;
};

// The caller convention on its own: message, or message + " (x" + n + ")".
std::string with_occurrence_count(std::string_view message, uint64_t n);

}  // namespace kmr_common::config
