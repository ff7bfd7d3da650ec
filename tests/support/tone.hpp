// The strongest frequency of a mono signal, scanned with the Goertzel filter
// from lo_hz to hi_hz in step_hz steps, and its level (tests that check
// what was played).
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace marivolte::testing {

inline double tone_power(const std::vector<float>& x, double rate, double hz) {
  const double w = 2 * M_PI * hz / rate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - c * s1 * s2;
}

inline double rms(const std::vector<float>& x) {
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  return x.empty() ? 0 : std::sqrt(s / static_cast<double>(x.size()));
}

inline double peak_hz(const std::vector<float>& x, double rate, double lo_hz = 50, double hi_hz = 4000,
                      double step_hz = 5) {
  double best = lo_hz, best_power = -1;
  for (double hz = lo_hz; hz <= hi_hz; hz += step_hz) {
    const double p = tone_power(x, rate, hz);
    if (p > best_power) {
      best_power = p;
      best = hz;
    }
  }
  return best;
}

}  // namespace marivolte::testing
