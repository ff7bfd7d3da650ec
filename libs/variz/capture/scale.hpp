// The rule that decides at which scale a display is captured.
//
// A display whose backing scale factor is above 1 is captured at its native
// pixel size while `native_scale_enabled` holds, else at its point size. The
// server rewrites the flag when its video services change (true while fewer
// than two are active), so several captures at once stay affordable. A change
// of the flag affects only capturers created afterwards.
// Thread-safe: the flag has its own lock.
#pragma once

#include <cstdint>

namespace variz {

bool native_scale_enabled();
void set_native_scale_enabled(bool enabled);

// 1.0 when the factor is at most 1 or native scale is off, else the factor.
double effective_scale(double backing_factor, bool native_enabled);
// The same, reading the process-wide flag.
double effective_scale(double backing_factor);

// A size in points at the given scale: unchanged for scales up to 1, else
// scaled and rounded to the nearest integer, halves away from zero.
uint32_t scaled_size(uint32_t points, double scale);

}  // namespace variz
