// What the picture benches of the session window share: the peer's 1920x1080
// screen, the window showing it at a scale, the process's and the thread's CPU clocks and the
// reference copy of the shown bytes.
#pragma once

#include <benchmark/benchmark.h>

#include <QPointF>
#include <QSize>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

namespace veltrano::bench {

inline constexpr uint32_t kW = 1920, kH = 1080;

inline double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The window at a scale (in hundredths): the scaled picture, at most the
// peer's own screen size (a zoomed picture shows its middle), centred.
struct WindowAt {
  double scale;
  QSize view;
  QPointF origin;
};
// Scrolled: the session window's own picture area (1160 x 680), its share
// starting on an odd column and row, as a scroll leaves it half the time.
inline WindowAt windowAt(int64_t percent, bool scrolled = false) {
  const double s = static_cast<double>(percent) / 100;
  if (scrolled) return {s, QSize(1160, 680), QPointF(-381, -201)};
  const QSize view(std::min<int>(static_cast<int>(std::lround(kW * s)), kW),
                   std::min<int>(static_cast<int>(std::lround(kH * s)), kH));
  return {s, view, QPointF((view.width() - kW * s) / 2, (view.height() - kH * s) / 2)};
}

// The reference: one copy of the bytes the window shows at state.range(0) %
// (scrolled when state.range(1) is 1).
inline void shownBytesMemcpy(benchmark::State& state) {
  const QSize size = windowAt(state.range(0), state.range(1) == 1).view;
  std::vector<uint8_t> src(size_t(size.width()) * size.height() * 4, 0x5a), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}

}  // namespace veltrano::bench
