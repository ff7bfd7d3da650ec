// Frames per second, bytes per frame and PSNR of the video service's whole
// path on a moving 1920x1080 Xvfb desktop (capture, VP9 realtime encode, the
// connection's video queue, the fetch report, the send over a sealed loopback
// stream, decode), pinned to 2 cores, beside its parts alone: the MIT-SHM grab
// and bare libvpx VP9 on the same pictures (the reference for bytes per frame
// at its PSNR).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "bench/support/keyed_loopback.hpp"
#include "kmr_common/transport/stream.hpp"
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

// PSNR of a decoded picture against scene frame n.
double psnr_of(const variz::YuvPicture& pic, variz::testing::DesktopScene& scene, uint32_t n) {
  variz::ImageRgb rgb;
  rgb.fmt = variz::ImageFormat::ARGB;  // B, G, R, A in memory, like the capture
  rgb.align = 64;
  if (!variz::picture_to_rgb(pic, rgb).ok()) return 0;
  const auto& f = scene.frame(n);
  return variz::testing::psnr_bgra(f.data.data(), f.stride, rgb.raw.data(), rgb.stride(), kW, kH);
}

// Every this many frames the decoded picture is compared with the scene.
constexpr int64_t kPsnrEvery = 15;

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
  // The desktop scene on the screen, frame after frame; `shown` is the last one drawn.
  std::atomic<uint32_t> shown = 0;
  // At the service's 30 fps, so that frame after frame the encoder sees what
  // the reference encodes: consecutive scene frames. Off the two cores.
  std::thread painter([&] {
    cpu_set_t others;
    CPU_ZERO(&others);
    for (int c = 2; c < CPU_SETSIZE && c < static_cast<int>(std::thread::hardware_concurrency()); ++c)
      CPU_SET(c, &others);
    if (CPU_COUNT(&others) > 0) sched_setaffinity(0, sizeof others, &others);
    platform::testing::XPainter p(display);
    variz::testing::DesktopScene scene(kW, kH);
    auto next = std::chrono::steady_clock::now();
    for (uint32_t n = 0; !stop; ++n) {
      const auto& f = scene.frame(n);
      p.put_bgra(f.data.data(), f.stride, kW, kH);
      shown = n;
      next += 33ms;
      std::this_thread::sleep_until(next);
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

  // The connection's sealed stream to the peer, over loopback.
  auto [a, b_sock] = bench_support::socket_pair(io);
  auto sender_fs = std::move(kmr_common::FramedStream::from_socket(std::move(a))).value();
  auto peer_fs = std::move(kmr_common::FramedStream::from_socket(std::move(b_sock))).value();
  bench_support::key_both(sender_fs, peer_fs);
  kmr_common::Stream sender(std::move(sender_fs));
  kmr_common::Stream peer(std::move(peer_fs));
  variz::testing::DesktopScene reference(kW, kH);

  int64_t frames = 0, bytes = 0, compared = 0;
  double psnr_sum = 0;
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
    const uint32_t on_screen = shown;
    acks.on_video_frame_fetched(static_cast<uint32_t>(item.second->video_frame().display), 1, item.first);
    // Sent sealed as the connection sends it, and read back as the peer does.
    std::optional<kmr::Message> received;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          (void)co_await sender.send(*item.second);
          auto r = co_await peer.next();
          if (r.ok() && r->has_value()) {
            auto m = kmr::Message::parse_from_bytes(**r);
            if (m.ok()) received = std::move(m).value();
          }
        },
        boost::asio::detached);
    io.restart();
    io.run();
    if (!received || !received->has_video_frame()) return state.SkipWithError("the frame did not arrive");
    std::optional<variz::YuvPicture> last;
    for (const auto& f : received->video_frame().vp9s().frames) {
      if (f.key) keyed = true;
      if (dec.ok()) {
        auto pic = (*dec)->decode(std::span<const uint8_t>(f.data.data(), f.data.size()));
        if (pic.ok() && *pic) last = **pic;
      }
      if (keyed) bytes += static_cast<int64_t>(f.data.size());
    }
    if (keyed) ++frames;
    if (keyed && last && frames % kPsnrEvery == 0) {
      // The captured picture was one of the last few drawn: the best match is it.
      state.PauseTiming();
      double best = 0;
      for (uint32_t k = on_screen >= 3 ? on_screen - 3 : 0; k <= on_screen; ++k)
        best = std::max(best, psnr_of(*last, reference, k));
      psnr_sum += best;
      ++compared;
      state.ResumeTiming();
    }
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
  state.counters["psnr_db"] = psnr_sum / static_cast<double>(std::max<int64_t>(compared, 1));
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
  auto dec = variz::VpxDecoder::create(variz::VpxVideoCodecId::VP9);
  if (!dec.ok()) return state.SkipWithError(dec.error().c_str());
  variz::testing::DesktopScene scene(kW, kH), reference(kW, kH);
  std::vector<uint8_t> yuv, tmp;
  (void)variz::convert_to_yuv(scene.frame(0), (*enc)->yuvfmt(), yuv, tmp);
  if (auto key = (*enc)->encode(yuv, 0); key.ok())  // the key frame, outside the steady state
    for (const auto& p : *key) (void)(*dec)->decode(p.data.span());
  int64_t n = 1, bytes = 0, compared = 0;
  double psnr_sum = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)variz::convert_to_yuv(scene.frame(static_cast<uint32_t>(n)), (*enc)->yuvfmt(), yuv, tmp);
    state.ResumeTiming();
    auto packets = (*enc)->encode(yuv, n * 33);
    state.PauseTiming();
    std::optional<variz::YuvPicture> last;
    if (packets.ok()) {
      for (const auto& p : *packets) {
        bytes += static_cast<int64_t>(p.data.size());
        auto pic = (*dec)->decode(p.data.span());
        if (pic.ok() && *pic) last = **pic;
      }
    }
    if (last && n % kPsnrEvery == 0) {
      psnr_sum += psnr_of(*last, reference, static_cast<uint32_t>(n));
      ++compared;
    }
    state.ResumeTiming();
    ++n;
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["bytes_per_frame"] =
      static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["psnr_db"] = psnr_sum / static_cast<double>(std::max<int64_t>(compared, 1));
}
BENCHMARK(BM_EncoderAloneReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
