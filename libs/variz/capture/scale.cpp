/*
 * Turns a display's backing factor and one process-wide, mutex-guarded flag into the scale and
 * pixel size of a capture.
 */
#include "variz/capture/scale.hpp"

#include <cmath>
#include <mutex>

namespace variz {

namespace {
std::mutex g_native_scale_mu;
bool g_native_scale_enabled = true;
}  // namespace

bool native_scale_enabled() {
  std::lock_guard lock(g_native_scale_mu);
  return g_native_scale_enabled;
}

void set_native_scale_enabled(bool enabled) {
  std::lock_guard lock(g_native_scale_mu);
  g_native_scale_enabled = enabled;
}

double effective_scale(double backing_factor, bool native_enabled) {
  // NaN compares false, so a broken factor falls back to 1 as well.
  if (!(backing_factor > 1.0) || !native_enabled) return 1.0;
  return backing_factor;
}

double effective_scale(double backing_factor) {
  // Answers without taking the flag's lock when the flag could not matter.
  if (!(backing_factor > 1.0)) return 1.0;
  return effective_scale(backing_factor, native_scale_enabled());
}

uint32_t scaled_size(uint32_t points, double scale) {
  if (!(scale > 1.0)) return points;
  double v = std::round(static_cast<double>(points) * scale);
  // Casting a double outside the range of uint32_t is undefined, so large sizes stop at the
  // maximum; 1440 points at 1.5 give 2160.
  if (v >= 4294967295.0) return UINT32_MAX;
  return static_cast<uint32_t>(v);
}

}  // namespace variz
