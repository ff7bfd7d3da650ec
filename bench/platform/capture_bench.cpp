// Frames per second of capturing a 1920x1080 Xvfb screen: grabbing over
// MIT-SHM beside plain GetImage (the reference), and the capturer's whole path
// (change the screen, grab on the capture thread, hand the frame out). And the
// CPU a running capturer costs while nothing changes, or while the screen
// changes but nobody reads, beside an idle process (the reference): ours and
// the X server's milliseconds of CPU per second.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "bench/support/proc_cpu.hpp"
#include "platform/linux/x11_capture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/src/platform/x_painter.hpp"

namespace {

using namespace std::chrono_literals;
using platform::x11::GrabMode;

// On failure the benchmark is already marked as skipped when null comes back, so a caller only has
// to return. The caller owns the server and keeps it in scope for as long as it uses the display.
std::unique_ptr<fakes::XvfbServer> start_screen(benchmark::State& state) {
  auto s = fakes::XvfbServer::start({.screen = "1920x1080x24"});
  if (!s.ok()) {
    state.SkipWithError(s.error().c_str());
    return nullptr;
  }
  return std::move(s).value();
}

void BM_Grab(benchmark::State& state, GrabMode mode) {
  auto xvfb = start_screen(state);
  if (!xvfb) return;
  auto g = platform::x11::Grabber::create(xvfb->display(), {0, 0, 1920, 1080}, mode);
  // A grabber can come back in another mode than the one asked for. Without this check its speed
  // would be reported under the wrong benchmark's name.
  if (!g.ok() || (*g)->mode() != mode) {
    state.SkipWithError(g.ok() ? "grab mode unavailable" : g.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto f = (*g)->grab();
    if (!f.ok()) {
      state.SkipWithError(f.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(f->buffer->bytes().data());
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // One frame is 1920 x 1080 x 4 = 8,294,400 bytes, so 259 frames already exceed a 32-bit int; the
  // cast comes first to keep the whole product in 64 bits.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1920 * 1080 * 4);
}
BENCHMARK_CAPTURE(BM_Grab, shm, GrabMode::Shm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Grab, get_image_reference, GrabMode::GetImage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CapturerChangedFrames(benchmark::State& state) {
  auto xvfb = start_screen(state);
  if (!xvfb) return;
  platform::testing::XPainter paint(xvfb->display());
  auto c = platform::x11::connect(xvfb->display());
  if (!c.ok()) {
    state.SkipWithError(c.error().c_str());
    return;
  }
  // This connection serves only to find the primary monitor's id; the capturer is given the
  // display name, not the connection.
  auto primary = variz::CaptureDisplay::primary(platform::x11::list_monitors(*c));
  auto cap = platform::x11::X11DisplayCapturer::create(xvfb->display(), primary.id());
  if (!cap.ok()) {
    state.SkipWithError(cap.error().c_str());
    return;
  }
  uint32_t n = 0;
  for (auto _ : state) {
    // The left edge stays within 0 to 1799, so the 100-pixel square ends at 1899 at most, inside
    // the 1920-pixel screen. The grey level runs from 1 to 250 and differs between neighbouring
    // iterations: n = 249 paints 0xfafafa at 249, n = 250 paints 0x010101 at 250.
    paint.fill(static_cast<int16_t>(n % 1800), 500, 100, 100, 0x010101u * (n % 250 + 1));
    ++n;
    if (!(*cap)->wait_fresh_frame(10s)) {
      state.SkipWithError("no frame");
      break;
    }
    // The waiting was done above, so a zero timeout is enough to take the frame.
    auto f = (*cap)->frame(0ms);
    benchmark::DoNotOptimize(f.ok());
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CapturerChangedFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

using bench_support::other_cpu_ms;
using bench_support::process_cpu_ms;

enum class Idle { Reference, Unchanged, ChangingUnread };

// Each iteration is 200 ms of wall time, 20 s in all; the counters are CPU per
// second of it and as a share of one core.
void BM_IdleCapturer(benchmark::State& state, Idle mode) {
  auto xvfb = start_screen(state);
  if (!xvfb) return;
  // Created in every mode, the reference included, so that the painter's connection is not a
  // difference between them.
  platform::testing::XPainter paint(xvfb->display());
  // Stays null in the reference mode, which is why the grab counts below test it first.
  std::unique_ptr<platform::x11::X11DisplayCapturer> cap;
  if (mode != Idle::Reference) {
    auto conn = platform::x11::connect(xvfb->display());
    if (!conn.ok()) {
      state.SkipWithError(conn.error().c_str());
      return;
    }
    auto primary = variz::CaptureDisplay::primary(platform::x11::list_monitors(*conn));
    auto c = platform::x11::X11DisplayCapturer::create(xvfb->display(), primary.id());
    if (!c.ok()) {
      state.SkipWithError(c.error().c_str());
      return;
    }
    cap = std::move(c).value();
    // The first picture is awaited and taken before any measuring, which keeps the capturer's
    // start-up out of the figures.
    if (!cap->wait_fresh_frame(10s)) {
      state.SkipWithError("no frame");
      return;
    }
    (void)cap->frame(0ms);
    if (mode == Idle::ChangingUnread) {
      // One picture waits unread from here on.
      const uint64_t before = cap->grabs();
      paint.fill(0, 0, 10, 10, 0xffffff);
      if (!cap->wait_grabbed(before + 1, 10s)) {
        state.SkipWithError("no grab after a change");
        return;
      }
    }
  }
  double ours = 0, server = 0, wall = 0;
  const uint64_t grabs_before = cap ? cap->grabs() : 0;
  uint32_t n = 0;
  for (auto _ : state) {
    const double c0 = process_cpu_ms(), s0 = other_cpu_ms(xvfb->pid());
    const auto t0 = std::chrono::steady_clock::now();
    // Ten sleeps of 20 ms make up the 200 ms. All modes wake equally often; the changing one also
    // paints at each step, about 50 times a second.
    for (int step = 0; step < 10; ++step) {
      if (mode == Idle::ChangingUnread) {
        paint.fill(static_cast<int16_t>(100 + n % 1000), 500, 20, 20, 0x010101u * (n % 250));
        ++n;
      }
      std::this_thread::sleep_for(20ms);
    }
    // The elapsed time is measured rather than taken as 200 ms, because sleeps may overrun and the
    // counters divide by it.
    wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    ours += process_cpu_ms() - c0;
    server += other_cpu_ms(xvfb->pid()) - s0;
  }
  // Both sums are in milliseconds: 30 ms of CPU over 20,000 ms of wall time gives 1.5 ms per
  // second, or 0.15 percent of a core.
  state.counters["cpu_ms_per_s"] = ours / wall * 1e3;
  state.counters["xserver_cpu_ms_per_s"] = server / wall * 1e3;
  state.counters["cpu_percent_of_a_core"] = ours / wall * 100.0;
  if (cap) state.counters["grabs"] = static_cast<double>(cap->grabs() - grabs_before);
}
BENCHMARK_CAPTURE(BM_IdleCapturer, idle_process_reference, Idle::Reference)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);
BENCHMARK_CAPTURE(BM_IdleCapturer, unchanged_screen, Idle::Unchanged)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);
BENCHMARK_CAPTURE(BM_IdleCapturer, changing_unread, Idle::ChangingUnread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

}  // namespace
