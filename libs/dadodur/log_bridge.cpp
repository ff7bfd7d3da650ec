/*
 * Routes log lines from FFmpeg and from the native codec code into two core loggers, dropping null
 * and non-UTF-8 text on the way. FFmpeg's lines enter through the callback that init_av_log
 * installs and are formatted, then mapped to a core level; native lines go from native_log to
 * dadodur_log. An FFmpeg error about a missing reference also puts the logging context's address
 * into a mutex-guarded set, where it stays until that context's flag is taken or forgotten.
 */
#include "dadodur/log_bridge.hpp"

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <set>

#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"

namespace dadodur {
namespace {

const kmr_common::log::Logger native_logger{"dadodur"};
const kmr_common::log::Logger ffmpeg_logger{"dadodur::ffmpeg"};

using kmr_common::log::Level;

constexpr std::string_view kMissingRef = "Could not find ref with POC";

// Built on first use, so a line logged during static initialisation still finds a working mutex.
std::mutex& flags_mu() {
  static std::mutex mu;
  return mu;
}
std::set<const void*>& flags() {
  static std::set<const void*> s;
  return s;
}

// fmt is libav's own printf format, passed on as such (which the format check accepts).
__attribute__((format(printf, 3, 0))) void forward_av_log(void* avcl, int level, const char* fmt, va_list vl) {
  // An installed callback replaces FFmpeg's default one along with its level filter, so the limit
  // has to be applied here.
  if (av_log_get_level() < level) return;
  char buf[1024] = {};
  // Cuts the line at 1023 bytes and terminates it.
  vsnprintf(buf, sizeof buf, fmt, vl);
  handle_av_log(avcl, level, buf);
}

void log_at(const kmr_common::log::Logger& lg, Level l, std::string_view msg) {
  if (lg.enabled(l)) lg.write(l, 0, msg);
}

}  // namespace

void init_av_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback(forward_av_log);
  });
}

void handle_av_log(const void* avcl, int32_t level, const char* message) {
  if (!message) return;
  std::string_view msg(message);
  if (!kmr_common::is_valid_utf8(msg)) return;
  while (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
  switch (level) {
    case AV_LOG_PANIC:
    case AV_LOG_FATAL:
    case AV_LOG_ERROR: log_at(ffmpeg_logger, Level::error, msg); break;
    case AV_LOG_WARNING: log_at(ffmpeg_logger, Level::warn, msg); break;
    case AV_LOG_INFO: log_at(ffmpeg_logger, Level::info, msg); break;
    case AV_LOG_VERBOSE:
    case AV_LOG_DEBUG: log_at(ffmpeg_logger, Level::debug, msg); break;
    case AV_LOG_TRACE: log_at(ffmpeg_logger, Level::trace, msg); break;
    default: break;
  }
  // Runs whether or not ffmpeg_logger is enabled, since the flag steers decoding and not just
  // logging.
  if (level == AV_LOG_ERROR && msg.find(kMissingRef) != std::string_view::npos) set_missing_reference_flag(avcl);
}

void set_missing_reference_flag(const void* codec_ctx) {
  std::lock_guard lock(flags_mu());
  flags().insert(codec_ctx);
}

bool take_missing_reference_flag(const void* codec_ctx) {
  std::lock_guard lock(flags_mu());
  // erase reports how many entries it removed, so test and clear are one step under the lock;
  // several errors before one take count once.
  return flags().erase(codec_ctx) > 0;
}

void forget_missing_reference_flag(const void* codec_ctx) { (void)take_missing_reference_flag(codec_ctx); }

void native_log(int32_t level, std::string_view tag, std::string_view message) {
  std::string line;
  // The 3 extra bytes are the two brackets and the space.
  line.reserve(tag.size() + message.size() + 3);
  line += '[';
  line += tag;
  line += "] ";
  line += message;
  dadodur_log(level, line.c_str());
}

std::string av_error_text(int code) {
  char buf[64] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

}  // namespace dadodur

extern "C" void dadodur_log(int32_t level, const char* message) {
  if (!message) return;
  std::string_view msg(message);
  if (!kmr_common::is_valid_utf8(msg)) return;
  using dadodur::Level;
  switch (level) {
    case 0: dadodur::log_at(dadodur::native_logger, Level::error, msg); break;
    case 1: dadodur::log_at(dadodur::native_logger, Level::warn, msg); break;
    case 2: dadodur::log_at(dadodur::native_logger, Level::info, msg); break;
    case 3: dadodur::log_at(dadodur::native_logger, Level::debug, msg); break;
    case 4: dadodur::log_at(dadodur::native_logger, Level::trace, msg); break;
    default: break;
  }
}

extern "C" void dadodur_av_log_callback(int32_t level, const char* message) {
  // Without a context, a missing-reference error is filed under the null key, apart from the flags
  // of real contexts.
  dadodur::handle_av_log(nullptr, level, message);
}
