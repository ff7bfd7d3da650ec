// Shared pieces of the software and hardware codecs: the codec formats, the
// codec error texts, the base bitrate of a resolution, the quality-to-quantizer
// rules and the number of codec threads.
//
// Everything here is a pure function or a small value type, except
// codec_thread_num, which reads the machine through SystemInfo and keeps one
// process-wide rate gate for its log line. All functions are thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/config/log_throttle.hpp"

namespace variz {

enum class CodecFormat : uint8_t { VP8 = 0, VP9 = 1, AV1 = 2, H264 = 3, H265 = 4, Unknown = 5 };

std::string_view codec_format_name(CodecFormat f);  // "VP8", ..., "Unknown"

// One compressed packet as an encoder emits it.
struct EncodedPacket {
  kmr_common::Bytes data;
  bool key = false;
  int64_t pts = 0;  // milliseconds
};

// "errcode=<code> <module>:<file>:<line>:<column>": the text of a failed C library call.
std::string errcode_text(long code, std::string_view module,
                         std::source_location loc = std::source_location::current());
// The two kinds of codec errors, shown as Kind("text").
kmr_common::Error failed_call(std::string_view text);
kmr_common::Error bad_ptr(std::string_view text);
// Prefixes the error with a context line: "<context>: <error>".
kmr_common::Error with_context(std::string_view context, const kmr_common::Error& e);

// The VP8/VP9 encoder's "nothing came out" error. A dropped frame is normal for a
// CBR encoder, so the video service tells it apart from real failures.
inline constexpr std::string_view kNoValidFrame = "no valid frame";
kmr_common::Error vpx_no_output();
bool is_vpx_no_output(const kmr_common::Error& e);

// Bitrate in kbit/s that a width x height deserves at quality 1.0.
uint32_t base_bitrate(uint32_t width, uint32_t height);

struct QuantizerRange {
  uint32_t min_q;
  uint32_t max_q;
  friend bool operator==(const QuantizerRange&, const QuantizerRange&) = default;
};
// Quality ratio -> rate-control quantizers of libvpx (36..0 / 56..37) and libaom (24..5 / 45..25).
QuantizerRange vpx_quantizers(float quality);
QuantizerRange aom_quantizers(float quality);
// quality x base_bitrate, truncated.
uint32_t target_bitrate(float quality, uint32_t width, uint32_t height);

// What the codec thread rule reads of the machine. The host implementation reads
// sysconf, getloadavg and /proc/meminfo; tests pass fixed values.
class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  virtual uint32_t configured_cpus() const = 0;  // at least 1
  virtual double load_average_1m() const = 0;
  virtual uint64_t available_memory() const = 0;  // bytes
  virtual uint64_t total_memory() const = 0;      // bytes
};
const SystemInfo& host_system_info();

// The thread rule alone: min(round((cpus - load) / 2), cpus / 2, avail / 2 GiB) reduced
// to a power of two in 1..64, then capped by limit.
uint32_t codec_thread_count(uint32_t cpus, double load, uint64_t avail_bytes, uint32_t limit);

// Lets the thread-count line through at most once in any 2 seconds.
class ThreadLogGate {
 public:
  bool should_log(std::chrono::steady_clock::time_point now) { return gate_.check(now).has_value(); }

 private:
  kmr_common::config::LogThrottle gate_{std::chrono::seconds(2)};
};

// Threads for one encoder or decoder on this machine (at least 1), logged at info
// through the process-wide gate.
uint32_t codec_thread_num(uint32_t limit);
uint32_t codec_thread_num(uint32_t limit, const SystemInfo& sys, ThreadLogGate& gate,
                          std::chrono::steady_clock::time_point now);

}  // namespace variz
