/*
 * Turns a quality ratio, a resolution and the machine's state into encoder settings: a bitrate, a
 * quantizer range and a thread count. Float results become integers through saturate_u32, so odd
 * input ends in a bounded number. The bitrate scales from the nearest row of a table, and the
 * quantizers blend two end points by one weight. The thread count is worked out anew on each call;
 * the gate decides only whether it is logged.
 */
#include "variz/common/codec_base.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "kmr_common/log/log.hpp"

namespace variz {
namespace {

const kmr_common::log::Logger logger{"variz::common::codec"};

struct BitrateRow {
  uint32_t w, h, kbps;
};
constexpr std::array<BitrateRow, 13> kBitrateRows{{
    {640, 480, 400},
    {800, 600, 500},
    {1024, 768, 800},
    {1280, 720, 1000},
    {1366, 768, 1100},
    {1440, 900, 1300},
    {1600, 900, 1500},
    {1920, 1080, 2073},
    {2048, 1080, 2200},
    {2560, 1440, 3000},
    {3440, 1440, 4000},
    {3840, 2160, 5000},
    {7680, 4320, 12000},
}};

// Float to unsigned the way the rate rules want it: NaN and negatives give 0,
// values past the range saturate.
uint32_t saturate_u32(float x) {
  // Written as a negation because NaN fails the comparison; testing x <= 0 would let it through to
  // the cast.
  if (!(x > 0.0f)) return 0;
  // The bound is 2^32, which a float holds exactly; casting a value that large would be undefined.
  if (x >= 4294967296.0f) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(x);
}

// quality x 100 truncated, capped at 200, over 200: 0 <= v <= 1.
float quality_weight(float quality) {
  // Quality 0.5 gives 50 / 200 = 0.25; the weight reaches 1 at quality 2.0 and stays there.
  return static_cast<float>(std::min<uint32_t>(saturate_u32(quality * 100.0f), 200)) / 200.0f;
}

uint32_t round_clamp(float x, uint32_t lo, uint32_t hi) {
  return std::clamp(saturate_u32(std::round(x)), lo, hi);
}

class HostSystemInfo final : public SystemInfo {
 public:
  uint32_t configured_cpus() const override {
    long n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? static_cast<uint32_t>(n) : 1;
  }
  double load_average_1m() const override {
    double l[1] = {0.0};
    return getloadavg(l, 1) == 1 ? l[0] : 0.0;
  }
  uint64_t available_memory() const override {
    std::ifstream in("/proc/meminfo");
    std::string key;
    uint64_t kib = 0;
    std::string unit;
    // Reads name, number and unit until an entry does not fit; without MemAvailable the count of
    // free pages stands in.
    while (in >> key >> kib >> unit) {
      if (key == "MemAvailable:") return kib * 1024;
    }
    return pages(_SC_AVPHYS_PAGES);
  }
  uint64_t total_memory() const override { return pages(_SC_PHYS_PAGES); }

 private:
  static uint64_t pages(int name) {
    long n = sysconf(name);
    long size = sysconf(_SC_PAGESIZE);
    // sysconf reports failure as -1, which ends as 0 bytes here. Both factors are widened first so
    // the product is made in 64 bits.
    return n > 0 && size > 0 ? static_cast<uint64_t>(n) * static_cast<uint64_t>(size) : 0;
  }
};

}  // namespace

std::string_view codec_format_name(CodecFormat f) {
  switch (f) {
    case CodecFormat::VP8: return "VP8";
    case CodecFormat::VP9: return "VP9";
    case CodecFormat::AV1: return "AV1";
    case CodecFormat::H264: return "H264";
    case CodecFormat::H265: return "H265";
    case CodecFormat::Unknown: break;
  }
  return "Unknown";
}

std::string errcode_text(long code, std::string_view module, std::source_location loc) {
  return fmt::format("errcode={} {}:{}:{}:{}", code, module, loc.file_name(), loc.line(), loc.column());
}

kmr_common::Error failed_call(std::string_view text) {
  return kmr_common::make_error(fmt::format("FailedCall(\"{}\")", text));
}

kmr_common::Error bad_ptr(std::string_view text) {
  return kmr_common::make_error(fmt::format("BadPtr(\"{}\")", text));
}

kmr_common::Error with_context(std::string_view context, const kmr_common::Error& e) {
  return kmr_common::make_error(fmt::format("{}: {}", context, e.text));
}

kmr_common::Error vpx_no_output() { return kmr_common::make_error(std::string(kNoValidFrame)); }

// Compares the whole text, so an error that went through with_context no longer matches.
bool is_vpx_no_output(const kmr_common::Error& e) { return e.text == kNoValidFrame; }

uint32_t base_bitrate(uint32_t width, uint32_t height) {
  const uint32_t p = width * height;  // 32-bit product, as the rule is defined
  const BitrateRow* best = &kBitrateRows[0];
  uint32_t best_diff = std::numeric_limits<uint32_t>::max();
  for (const auto& row : kBitrateRows) {
    uint32_t px = row.w * row.h;
    uint32_t diff = p > px ? p - px : px - p;
    if (diff < best_diff) {  // strict: the earlier row wins a tie
      best_diff = diff;
      best = &row;
    }
  }
  // 1280x800 is nearest to 1366x768 by pixel count: 1024000 / 1049088 * 1100 is about 1073.7, so
  // 1074.
  float r = static_cast<float>(p) / static_cast<float>(best->w * best->h) * static_cast<float>(best->kbps);
  return saturate_u32(std::round(r));
}

QuantizerRange vpx_quantizers(float quality) {
  float v = quality_weight(quality);
  // Quality 0.5 has weight 0.25: min 0.75 * 36 = 27, max 9.25 + 42 = 51.25, rounded to 51.
  return {round_clamp((1.0f - v) * 36.0f, 0, 36), round_clamp(37.0f * v + 56.0f * (1.0f - v), 37, 56)};
}

QuantizerRange aom_quantizers(float quality) {
  float v = quality_weight(quality);
  return {round_clamp(5.0f * v + 24.0f * (1.0f - v), 5, 24), round_clamp(25.0f * v + 45.0f * (1.0f - v), 25, 45)};
}

uint32_t target_bitrate(float quality, uint32_t width, uint32_t height) {
  return saturate_u32(quality * static_cast<float>(base_bitrate(width, height)));
}

const SystemInfo& host_system_info() {
  static const HostSystemInfo info;
  return info;
}

uint32_t codec_thread_count(uint32_t cpus, double load, uint64_t avail_bytes, uint32_t limit) {
  cpus = std::max<uint32_t>(cpus, 1);
  // A load above the CPU count makes this negative; the next line turns that into 0 before the
  // unsigned cast.
  double half_free = std::round((static_cast<double>(cpus) - load) * 0.5);
  uint64_t by_load = half_free > 0.0 ? static_cast<uint64_t>(half_free) : 0;
  // With 8 CPUs, load 1.0 and 16 GiB this is min(4, 4, 8) = 4. Below 2 GiB the last term is 0,
  // which leaves one thread.
  uint64_t n = std::min({by_load, static_cast<uint64_t>(cpus / 2), avail_bytes >> 31});
  uint32_t pow2 = 1;
  for (uint32_t p : {64u, 32u, 16u, 8u, 4u, 2u}) {
    if (n >= p) {
      pow2 = p;
      break;
    }
  }
  // The cap comes after the power-of-two step, so 4 threads under a limit of 3 give 3. A limit of
  // 0 counts as 1.
  return std::min(pow2, std::max<uint32_t>(limit, 1));
}

uint32_t codec_thread_num(uint32_t limit, const SystemInfo& sys, ThreadLogGate& gate,
                          std::chrono::steady_clock::time_point now) {
  uint32_t cpus = std::max<uint32_t>(sys.configured_cpus(), 1);
  double load = sys.load_average_1m();
  uint64_t avail = sys.available_memory();
  uint32_t n = codec_thread_count(cpus, load, avail, limit);
  if (gate.should_log(now)) {
    KMR_LOG_INFO(logger, "cpu num: {}, cpu loadavg: {}, available memory: {}G, codec thread: {}", cpus, load,
                 avail >> 30, n);
  }
  return n;
}

uint32_t codec_thread_num(uint32_t limit) {
  // Shared by the callers of this overload, so their log lines are throttled together.
  static ThreadLogGate gate;
  return codec_thread_num(limit, host_system_info(), gate, std::chrono::steady_clock::now());
}

}  // namespace variz
