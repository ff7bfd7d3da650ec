// Frames per second of capturing a 1920x1080 Xvfb screen: grabbing over
// MIT-SHM beside plain GetImage (the reference), and the capturer's whole path
// (change the screen, grab on the capture thread, hand the frame out).
#include <benchmark/benchmark.h>

#include "platform/linux/x11_capture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/src/platform/x_painter.hpp"

namespace {

using namespace std::chrono_literals;
using platform::x11::GrabMode;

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
  auto primary = variz::CaptureDisplay::primary(platform::x11::list_monitors(*c));
  auto cap = platform::x11::X11DisplayCapturer::create(xvfb->display(), primary.id());
  if (!cap.ok()) {
    state.SkipWithError(cap.error().c_str());
    return;
  }
  uint32_t n = 0;
  for (auto _ : state) {
    paint.fill(static_cast<int16_t>(n % 1800), 500, 100, 100, 0x010101u * (n % 250 + 1));
    ++n;
    if (!(*cap)->wait_fresh_frame(10s)) {
      state.SkipWithError("no frame");
      break;
    }
    auto f = (*cap)->frame(0ms);
    benchmark::DoNotOptimize(f.ok());
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CapturerChangedFrames)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
