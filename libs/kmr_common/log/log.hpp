// Logging facade: one Logger per file, targeted by its module path.
//
//   static const kmr_common::log::Logger logger{"kmr_common::config"};
//   KMR_LOG_INFO(logger, "loaded {} peers", n);
//
// Lines go to the process-wide spdlog logger (stderr until the logging set-up
// installs the file sinks). Thread-safe: any thread may log at any time.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kmr_common::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

std::string_view level_name(Level l);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

class Logger {
 public:
  constexpr explicit Logger(std::string_view target) : target_(target) {}
  std::string_view target() const { return target_; }
  bool enabled(Level l) const;
  void write(Level l, int line, std::string_view msg) const;

 private:
  std::string_view target_;
};

// The filter decides per target which levels pass. The default passes info and above.
using Filter = std::function<bool(std::string_view target, Level level)>;
void set_filter(Filter f);
void set_level(Level min_level);  // shorthand: one level for every target

// An extra receiver of every line that passes the filter (used by tests, and by
// code that mirrors logs elsewhere). Returns an id for remove_sink.
struct Line {
  Level level;
  std::string target;
  int line;
  std::string message;
};
using Sink = std::function<void(const Line&)>;
int add_sink(Sink s);
void remove_sink(int id);

// Collects the lines logged while it lives (tests).
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  std::vector<Line> lines() const;
  size_t count(std::string_view substring) const;
  bool contains(std::string_view substring) const { return count(substring) > 0; }

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
  int id_;
};

}  // namespace kmr_common::log

#define KMR_LOG(lg, lvl, ...)                                   \
  do {                                                          \
    if ((lg).enabled(lvl)) (lg).write(lvl, __LINE__, fmt::format(__VA_ARGS__)); \
  } while (0)
#define KMR_LOG_TRACE(lg, ...) KMR_LOG(lg, ::kmr_common::log::Level::trace, __VA_ARGS__)
#define KMR_LOG_DEBUG(lg, ...) KMR_LOG(lg, ::kmr_common::log::Level::debug, __VA_ARGS__)
#define KMR_LOG_INFO(lg, ...) KMR_LOG(lg, ::kmr_common::log::Level::info, __VA_ARGS__)
#define KMR_LOG_WARN(lg, ...) KMR_LOG(lg, ::kmr_common::log::Level::warn, __VA_ARGS__)
#define KMR_LOG_ERROR(lg, ...) KMR_LOG(lg, ::kmr_common::log::Level::error, __VA_ARGS__)
