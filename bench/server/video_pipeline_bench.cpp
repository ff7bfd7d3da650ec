// Frames per second and bytes per frame of the video service's whole path on
// a moving 1920x1080 Xvfb desktop (capture, VP9 realtime encode, the
// connection's video queue, the fetch report, decode), pinned to 2 cores,
// beside its parts alone: the MIT-SHM grab and the VP9 encoder on the same
// kind of picture (the reference for bytes per frame).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "platform/capture.hpp"
#include "platform/linux/x11_capture.hpp"
#include "server/services/video_service.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/src/platform/x_painter.hpp"
#include "tests/variz/desktop_scene.hpp"
#include "variz/common/vpxcodec.hpp"

namespace {

using namespace std::chrono_literals;
using namespace marivolte::server;

constexpr uint32_t kW = 1920, kH = 1080;

void pin_to_two_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  CPU_SET(1, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// A desktop that keeps changing: a window moving over a page that scrolls.
void paint(platform::testing::XPainter& p, int n) {
  p.fill(0, 0, kW, kH, 0x336699);
  for (int row = 0; row < 30; ++row)
    for (int col = 0; col < 40; ++col)
      if ((row * 7 + col * 3) % 5 != 0)
        p.fill(static_cast<int16_t>(80 + col * 40), static_cast<int16_t>(60 + row * 32 - (n * 4) % 32), 28, 14,
               0x202020 + 0x030303u * static_cast<uint32_t>(col));
  p.fill(static_cast<int16_t>((n * 24) % (kW - 480)), 300, 480, 320, 0xffcc00);
}

void BM_ServicePipeline(benchmark::State& state) {
  pin_to_two_cores();
  auto xvfb = fakes::XvfbServer::start({.screen = "1920x1080x24"});
  if (!xvfb.ok()) return state.SkipWithError(xvfb.error().c_str());
  const std::string display = (*xvfb)->display();
  auto backend = platform::make_display_backend(display);
  if (!backend.ok()) return state.SkipWithError(backend.error().c_str());
  std::shared_ptr<platform::DisplayBackend> b = std::move(backend).value();
  std::mutex b_mu;

  services::DisplayState displays;
  video_qos::SharedVideoQoS qos;
  services::FrameAckMaps acks;
  services::ScreenshotRequests shots;
  services::VideoServiceDeps deps = services::default_video_service_deps();
  deps.displays = &displays;
  deps.list_displays = [&]() -> kmr_common::Result<std::vector<variz::CaptureDisplay>> {
    std::lock_guard lk(b_mu);
    return variz::CaptureDisplay::all(b->monitors());
  };
  deps.new_display_capturer =
      [&](const variz::CaptureDisplay& d) -> kmr_common::Result<std::unique_ptr<variz::Capturer>> {
    std::lock_guard lk(b_mu);
    KMR_TRY_ASSIGN(auto cap, b->new_capturer(d.id()));
    return std::unique_ptr<variz::Capturer>(std::move(cap));
  };
  deps.qos = &qos;
  deps.acks = &acks;
  deps.screenshots = &shots;
  deps.record_incoming = [] { return false; };
  {
    std::lock_guard lk(qos.mu);
    qos.qos.on_connection_open(1, std::chrono::steady_clock::now() - 10s, "");
  }

  std::atomic<bool> stop = false;
  std::thread painter([&] {
    platform::testing::XPainter p(display);
    for (int n = 0; !stop; ++n) {
      paint(p, n);
      std::this_thread::sleep_for(16ms);
    }
  });

  boost::asio::io_context io;
  auto main = connection::make_message_channel(io.get_executor());
  auto video = connection::make_message_channel(io.get_executor());
  connection::ConnInner conn(1, main, video);
  auto svc = services::new_video_service(VideoSource::kMonitor, 0, deps);
  if (!svc) {
    stop = true;
    painter.join();
    return state.SkipWithError(svc.error().c_str());
  }
  svc->on_subscribe(conn);
  auto dec = variz::VpxDecoder::create(variz::VpxVideoCodecId::VP9);

  int64_t frames = 0, bytes = 0;
  bool keyed = false;
  for (auto _ : state) {
    // One frame off the connection's queue, as the connection task takes it.
    connection::QueuedMessage item;
    bool got = false;
    while (!got) {
      got = video->try_receive([&](boost::system::error_code, connection::QueuedMessage q) { item = std::move(q); });
      if (!got) std::this_thread::sleep_for(1ms);
    }
    if (!item.second->has_video_frame()) continue;
    const auto& vf = item.second->video_frame();
    acks.on_video_frame_fetched(static_cast<uint32_t>(vf.display), 1, item.first);
    for (const auto& f : vf.vp9s().frames) {
      if (f.key) keyed = true;
      if (dec.ok()) (void)(*dec)->decode(std::span<const uint8_t>(f.data.data(), f.data.size()));
      if (keyed) bytes += static_cast<int64_t>(f.data.size());
    }
    if (keyed) ++frames;
    // The connection's delay probes on a quiet loopback link keep the rate at its target.
    if (frames % 10 == 0) {
      std::lock_guard lk(qos.mu);
      qos.qos.update_network_delay(1, 5, std::chrono::steady_clock::now());
    }
  }
  svc->join();
  stop = true;
  painter.join();
  state.counters["fps"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(frames, 1));
}
BENCHMARK(BM_ServicePipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(10.0);

void BM_GrabAlone(benchmark::State& state) {
  pin_to_two_cores();
  auto xvfb = fakes::XvfbServer::start({.screen = "1920x1080x24"});
  if (!xvfb.ok()) return state.SkipWithError(xvfb.error().c_str());
  auto g = platform::x11::Grabber::create((*xvfb)->display(), {0, 0, kW, kH}, platform::x11::GrabMode::Shm);
  if (!g.ok()) return state.SkipWithError(g.error().c_str());
  for (auto _ : state) {
    auto f = (*g)->grab();
    if (!f.ok()) return state.SkipWithError(f.error().c_str());
    benchmark::DoNotOptimize(f->buffer->bytes().data());
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GrabAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncoderAloneReference(benchmark::State& state) {
  pin_to_two_cores();
  auto enc = variz::VpxEncoder::create(variz::VpxEncoderConfig{kW, kH, 0.67f, variz::VpxVideoCodecId::VP9, {}}, false);
  if (!enc.ok()) return state.SkipWithError(enc.error().c_str());
  variz::testing::DesktopScene scene(kW, kH);
  std::vector<uint8_t> yuv, tmp;
  (void)variz::convert_to_yuv(scene.frame(0), (*enc)->yuvfmt(), yuv, tmp);
  (void)(*enc)->encode(yuv, 0);  // the key frame, outside the steady state
  int64_t n = 1, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)variz::convert_to_yuv(scene.frame(static_cast<uint32_t>(n)), (*enc)->yuvfmt(), yuv, tmp);
    state.ResumeTiming();
    auto packets = (*enc)->encode(yuv, n * 33);
    if (packets.ok())
      for (const auto& p : *packets) bytes += static_cast<int64_t>(p.data.size());
    ++n;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] =
      static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_EncoderAloneReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
