// Frames per second, bytes per frame and PSNR of the video service's whole
// path on a moving 1920x1080 Xvfb desktop (capture, conversion, VP9 realtime
// encode, the connection's video queue, the fetch report, the send over a
// sealed loopback stream), pinned to 2 cores, five runs with medians; beside
// its parts alone: the MIT-SHM grab, our VP9 encoder on the same pictures and
// bare libvpx with our encoder's settings (the most these cores give); and
// beside bare libvpx VP9 with its stock realtime settings (as
// BM_EncodeReference of bench/variz), its bitrate searched until its PSNR
// matches the pipeline's, on the pictures the pipeline encoded (the same scene
// frames, at the pipeline's frame rate).
//
// Off the two cores, as they are another machine's or the desktop's work: the
// X server, the desktop drawn one scene frame after each picture the service
// takes (only what changed and with the X server grabbed, so a capture never
// sees half a frame; the run counts the ones that did), the peer's decoder,
// and the PSNR of decoded frames.

#include "bench/server/video_pipeline_parts.hpp"

#include <benchmark/benchmark.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "variz/common/vpxcodec.hpp"

namespace {

using namespace std::chrono_literals;
using namespace marivolte::server;

using namespace video_bench;

// What the pipeline measured, for the reference that matches it (same run).
struct PipelineResult {
  bool valid = false;
  double fps = 0, bytes_per_frame = 0, psnr = 0;
  uint32_t first_scene_frame = 0;  // the one in the key frame
  int64_t frames = 150;            // after the key frame
};
std::vector<PipelineResult> g_pipeline_runs;  // one a repetition
PipelineResult g_encoder_alone;  // our encoder alone on consecutive scene frames at 30 fps

// The reference matches the run of median PSNR among the repetitions.
PipelineResult median_pipeline_run() {
  std::vector<PipelineResult> runs;
  for (const auto& r : g_pipeline_runs)
    if (r.valid) runs.push_back(r);
  if (runs.empty()) return {};
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a.psnr < b.psnr; });
  return runs[runs.size() / 2];
}
PipelineResult encoder_alone_run() { return g_encoder_alone; }

void BM_ServicePipeline(benchmark::State& state) {
  // The X server is the desktop's, not the pipeline's: it runs off the two
  // cores (its CPU per frame is printed beside).
  pin_to_other_cores();
  auto xvfb = fakes::XvfbServer::start({.screen = "1920x1080x24"});
  pin_to_two_cores();
  if (!xvfb.ok()) return state.SkipWithError(xvfb.error().c_str());
  const std::string display = (*xvfb)->display();
  const uint32_t codec_threads = variz::codec_thread_num(64);  // what the encoder will take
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
  // The desktop scene on the screen, frame after frame; `shown` is the last one drawn.
  std::atomic<uint32_t> shown = 0, first_taken = 0;
  ScenePace pace;
  CaptureChecker capture_check;
  deps.new_display_capturer =
      [&](const variz::CaptureDisplay& d) -> kmr_common::Result<std::unique_ptr<variz::Capturer>> {
    std::lock_guard lk(b_mu);
    KMR_TRY_ASSIGN(auto cap, b->new_capturer(d.id()));
    return std::unique_ptr<variz::Capturer>(
        std::make_unique<TakeReporting>(std::move(cap), pace, capture_check, shown, first_taken));
  };
  deps.qos = &qos;
  deps.acks = &acks;
  deps.screenshots = &shots;
  deps.record_incoming = [] { return false; };
  {
    // A connection open for 10 s on a quiet link: its delay probes have
    // brought the rate to its target, so the run measures the pipeline, not
    // the quality control's climb from its starting rate.
    std::lock_guard lk(qos.mu);
    const auto opened = std::chrono::steady_clock::now() - 10s;
    qos.qos.on_connection_open(1, opened, "");
    for (int probe = 1; probe <= 10; ++probe) qos.qos.update_network_delay(1, 5, opened + probe * 1s);
  }

  std::atomic<pid_t> painter_tid = 0;
  std::atomic<bool> first_drawn = false;
  // The next scene frame after every picture the service takes (see
  // ScenePace), off the two cores.
  std::thread painter([&] {
    pin_to_other_cores();
    painter_tid = ::gettid();
    platform::testing::XPainter p(display);
    variz::testing::DesktopScene scene(kW, kH);
    const auto& first = scene.frame(0);
    p.put_bgra(first.data.data(), first.stride, kW, kH);
    std::vector<uint8_t> before(first.data.begin(), first.data.end());
    first_drawn = true;
    uint64_t seen = 0;
    for (uint32_t n = 1;; ++n) {
      // Made ready before the take, so that it is on the screen soon after.
      const auto& f = scene.frame(n);
      if (!pace.wait_take(seen)) break;
      p.put_bgra_changes(f.data.data(), before.data(), f.stride, kW, kH);
      before.assign(f.data.begin(), f.data.end());
      shown = n;
    }
  });
  // Every way out stops and joins the painter.
  struct PainterStop {
    ScenePace& pace;
    std::thread& thread;
    ~PainterStop() {
      pace.stop();
      thread.join();
    }
  } painter_stop{pace, painter};
  // The key frame shows the scene's first frame, as the reference's does, not
  // a screen still being painted.
  while (!first_drawn) std::this_thread::yield();

  boost::asio::io_context io;
  auto main = connection::make_message_channel(io.get_executor());
  auto video = connection::make_message_channel(io.get_executor());
  connection::ConnInner conn(1, main, video);
  auto svc = services::new_video_service(VideoSource::kMonitor, 0, deps);
  if (!svc) return state.SkipWithError(svc.error().c_str());
  svc->on_subscribe(conn);

  // The connection's sealed stream to the peer, over loopback.
  auto [a, b_sock] = bench_support::socket_pair(io);
  auto sender_fs = std::move(kmr_common::FramedStream::from_socket(std::move(a))).value();
  auto peer_fs = std::move(kmr_common::FramedStream::from_socket(std::move(b_sock))).value();
  bench_support::key_both(sender_fs, peer_fs);
  kmr_common::Stream sender(std::move(sender_fs));
  kmr_common::Stream peer(std::move(peer_fs));
  PsnrChecker checker;
  PeerDecoder decoder(checker);

  int64_t frames = 0, bytes = 0;
  bool keyed = false;
  std::chrono::steady_clock::time_point keyed_at{};
  // CPU of the pipeline (this process without the painter and the checker,
  // which run off the two cores) and of the X server, from the key frame on.
  struct Cpu {
    double ours = 0, xvfb = 0;
  };
  const pid_t checker_tid = checker.tid(), capture_check_tid = capture_check.tid(), decoder_tid = decoder.tid();
  const auto cpu_now = [&] {
    return Cpu{bench_support::process_cpu_ms() - thread_cpu_ms(painter_tid) - thread_cpu_ms(checker_tid) -
                   thread_cpu_ms(capture_check_tid) - thread_cpu_ms(decoder_tid),
               bench_support::other_cpu_ms((*xvfb)->pid())};
  };
  Cpu cpu_at_key;
  uint32_t key_scene = 0;  // the scene frame in the key frame
  uint32_t qos_fps_min = 1000;  // the quality control's lowest frame rate on the way
  float quality_min = 100, quality_max = 0;  // and its quality ratios
  for (auto _ : state) {
    // One frame off the connection's queue, awaited as the connection task
    // awaits it (a polling wait would hold the service's frame-taken wait up).
    connection::QueuedMessage item;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          auto [ec, q] = co_await video->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
          if (!ec) item = std::move(q);
        },
        boost::asio::detached);
    io.restart();
    io.run();
    if (!item.second) return state.SkipWithError("the video queue closed");
    {
      std::lock_guard lk(qos.mu);
      qos_fps_min = std::min(qos_fps_min, qos.qos.fps());
      quality_min = std::min(quality_min, qos.qos.ratio());
      quality_max = std::max(quality_max, qos.qos.ratio());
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
    std::vector<std::vector<uint8_t>> packets;
    bool key_now = false;  // the key frame itself is counted by neither side
    for (const auto& f : received->video_frame().vp9s().frames) {
      if (f.key && !keyed) {
        keyed = key_now = true;
        keyed_at = std::chrono::steady_clock::now();
        key_scene = first_taken;
        cpu_at_key = cpu_now();
      }
      packets.emplace_back(f.data.data(), f.data.data() + f.data.size());
      if (keyed && !key_now) bytes += static_cast<int64_t>(f.data.size());
    }
    if (keyed && !key_now) ++frames;
    // The captured picture was one of the last few drawn: the best match is it.
    decoder.offer(std::move(packets), keyed && frames % kPsnrEvery == 0, on_screen);
    // The connection's delay probes on a quiet loopback link keep the rate at its target.
    if (frames % 10 == 0) {
      std::lock_guard lk(qos.mu);
      qos.qos.update_network_delay(1, 5, std::chrono::steady_clock::now());
    }
  }
  const auto ended = std::chrono::steady_clock::now();
  const Cpu cpu_at_end = cpu_now();
  svc->join();
  decoder.drain();
  // Frames after the key frame over the time since it arrived.
  const double secs = std::chrono::duration<double>(ended - keyed_at).count();
  state.counters["fps"] = keyed && secs > 0 ? static_cast<double>(frames) / secs : 0;
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(frames, 1));
  state.counters["psnr_db"] = checker.mean();
  state.counters["codec_threads"] = codec_threads;
  state.counters["qos_fps_min"] = qos_fps_min;
  state.counters["quality_min"] = quality_min;
  state.counters["quality_max"] = quality_max;
  const double per_frame = 1.0 / static_cast<double>(std::max<int64_t>(frames, 1));
  state.counters["cpu_ms_per_frame"] = (cpu_at_end.ours - cpu_at_key.ours) * per_frame;
  state.counters["xvfb_cpu_ms_per_frame"] = (cpu_at_end.xvfb - cpu_at_key.xvfb) * per_frame;
  PipelineResult run;
  run.valid = frames > 0;
  run.fps = state.counters["fps"];
  run.bytes_per_frame = state.counters["bytes_per_frame"];
  run.psnr = state.counters["psnr_db"];
  run.first_scene_frame = key_scene;
  run.frames = frames;
  g_pipeline_runs.push_back(run);
  const auto captures = capture_check.counts();
  state.counters["captures_checked"] = static_cast<double>(captures.checked);
  state.counters["captures_torn"] = static_cast<double>(captures.torn);
}
// Five runs of 400 frames each (about 13 s at 30 fps); medians printed.
BENCHMARK(BM_ServicePipeline)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(400)->Repetitions(5);

void BM_GrabAlone(benchmark::State& state) {
  pin_to_two_cores();
  auto xvfb = fakes::XvfbServer::start({.screen = "1920x1080x24"});
  if (!xvfb.ok()) return state.SkipWithError(xvfb.error().c_str());
  auto g = platform::x11::Grabber::create((*xvfb)->display(), {0, 0, kW, kH}, platform::x11::GrabMode::Shm);
  if (!g.ok()) return state.SkipWithError(g.error().c_str());
  const double cpu_before = bench_support::process_cpu_ms();
  for (auto _ : state) {
    auto f = (*g)->grab();
    if (!f.ok()) return state.SkipWithError(f.error().c_str());
    benchmark::DoNotOptimize(f->buffer->bytes().data());
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Ours alone: the X server's copy into the segment is its own process's.
  state.counters["cpu_ms_per_grab"] = (bench_support::process_cpu_ms() - cpu_before) /
                                      static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_GrabAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_OurEncoderAlone(benchmark::State& state) {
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
  double psnr_sum = 0, cpu_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)variz::convert_to_yuv(scene.frame(static_cast<uint32_t>(n)), (*enc)->yuvfmt(), yuv, tmp);
    const double cpu_before = bench_support::process_cpu_ms();
    state.ResumeTiming();
    auto packets = (*enc)->encode(yuv, n * 33);
    state.PauseTiming();
    cpu_ms += bench_support::process_cpu_ms() - cpu_before;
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
  state.counters["cpu_ms_per_frame"] = cpu_ms / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  g_encoder_alone.valid = compared > 0;
  g_encoder_alone.fps = 30.0;
  g_encoder_alone.bytes_per_frame = state.counters["bytes_per_frame"];
  g_encoder_alone.psnr = state.counters["psnr_db"];
  g_encoder_alone.first_scene_frame = 0;
  g_encoder_alone.frames = state.iterations();
}
BENCHMARK(BM_OurEncoderAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

// Bare libvpx VP9 with its stock realtime configuration, as bench/variz's
// reference has it: only the size, the threads, no look-ahead, the target
// bitrate and our speed setting are set.
class BareVp9 {
 public:
  BareVp9(uint32_t kbps, uint32_t threads) : BareVp9(threads, [&](vpx_codec_enc_cfg_t& c) { c.rc_target_bitrate = kbps; }) {}
  // Our encoder's settings, set on libvpx directly: its rate control at
  // quality 0.67, row-based threads and 16 tile columns.
  static std::unique_ptr<BareVp9> with_our_settings(uint32_t threads) {
    auto enc = std::unique_ptr<BareVp9>(new BareVp9(threads, [](vpx_codec_enc_cfg_t& c) {
      c.rc_undershoot_pct = 95;
      c.rc_dropframe_thresh = 25;
      c.g_error_resilient = VPX_ERROR_RESILIENT_DEFAULT;
      c.rc_end_usage = VPX_CBR;
      c.kf_mode = VPX_KF_DISABLED;
      variz::codec_image::apply_quality(c, variz::vpx_quantizers(0.67f), 0.67f, kW, kH);
    }));
    enc->ok_ = enc->ok_ && vpx_codec_control(&enc->ctx_, VP9E_SET_ROW_MT, 1) == VPX_CODEC_OK &&
               vpx_codec_control(&enc->ctx_, VP9E_SET_TILE_COLUMNS, 4) == VPX_CODEC_OK;
    return enc;
  }
  template <class Configure>
  BareVp9(uint32_t threads, Configure configure) {
    static unsigned char placeholder;
    vpx_codec_enc_cfg_t cfg;
    vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0);
    cfg.g_w = kW;
    cfg.g_h = kH;
    cfg.g_threads = threads;
    cfg.g_lag_in_frames = 0;
    cfg.g_timebase = {1, 1000};
    configure(cfg);
    ok_ = vpx_codec_enc_init(&ctx_, vpx_codec_vp9_cx(), &cfg, 0) == VPX_CODEC_OK &&
          vpx_codec_control(&ctx_, VP8E_SET_CPUUSED, 7) == VPX_CODEC_OK;
    vpx_img_wrap(&img_, VPX_IMG_FMT_I420, kW, kH, 64, &placeholder);
    fmt_ = variz::EncodeYuvFormat{variz::Pixfmt::I420, img_.w, img_.h,
                                  {static_cast<uint32_t>(img_.stride[0]), static_cast<uint32_t>(img_.stride[1]),
                                   static_cast<uint32_t>(img_.stride[2])},
                                  static_cast<uint32_t>(img_.planes[1] - img_.planes[0]),
                                  static_cast<uint32_t>(img_.planes[2] - img_.planes[0])};
  }
  ~BareVp9() { vpx_codec_destroy(&ctx_); }
  BareVp9(const BareVp9&) = delete;
  BareVp9& operator=(const BareVp9&) = delete;
  bool ok() const { return ok_; }
  const variz::EncodeYuvFormat& yuvfmt() const { return fmt_; }
  std::vector<std::vector<uint8_t>> encode(std::vector<uint8_t>& yuv, int64_t ms) {
    std::vector<std::vector<uint8_t>> out;
    vpx_img_wrap(&img_, VPX_IMG_FMT_I420, kW, kH, 64, yuv.data());
    if (vpx_codec_encode(&ctx_, &img_, ms, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK) return out;
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&ctx_, &it)) {
      if (p->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* b = static_cast<const uint8_t*>(p->data.frame.buf);
      out.emplace_back(b, b + p->data.frame.sz);
    }
    return out;
  }

 private:
  vpx_codec_ctx_t ctx_{};
  vpx_image_t img_{};
  variz::EncodeYuvFormat fmt_;
  bool ok_ = false;
};

// Bare libvpx with our encoder's settings on the same pictures, pinned to the
// same two cores: the most the encoder can give there, and its CPU a frame
// (all its threads), beside our encoder alone.
void BM_BareLibvpxOurSettings(benchmark::State& state) {
  pin_to_two_cores();
  auto enc = BareVp9::with_our_settings(variz::codec_thread_num(64));
  if (!enc->ok()) return state.SkipWithError("libvpx refused our settings");
  variz::testing::DesktopScene scene(kW, kH);
  std::vector<uint8_t> yuv, tmp;
  (void)variz::convert_to_yuv(scene.frame(0), enc->yuvfmt(), yuv, tmp);
  (void)enc->encode(yuv, 0);  // the key frame, outside the steady state
  int64_t n = 1, bytes = 0;
  double cpu_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    (void)variz::convert_to_yuv(scene.frame(static_cast<uint32_t>(n)), enc->yuvfmt(), yuv, tmp);
    const double cpu_before = bench_support::process_cpu_ms();
    state.ResumeTiming();
    auto packets = enc->encode(yuv, n * 33);
    state.PauseTiming();
    cpu_ms += bench_support::process_cpu_ms() - cpu_before;
    for (const auto& p : packets) bytes += static_cast<int64_t>(p.size());
    state.ResumeTiming();
    ++n;
  }
  const double frames = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
  state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_frame"] = cpu_ms / frames;
  state.counters["bytes_per_frame"] = static_cast<double>(bytes) / frames;
  state.counters["codec_threads"] = variz::codec_thread_num(64);
}
BENCHMARK(BM_BareLibvpxOurSettings)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5.0);

struct Probe {
  double kbps = 0, psnr = 0, bytes_per_frame = 0;
};

// The pictures the pipeline encoded, at its frame rate: frame i shows scene
// frame first + i at i x 1000 / fps ms, frame 0 being the key frame, which is
// left out.
Probe probe_bare(uint32_t kbps, uint32_t threads, double fps, uint32_t first, int64_t frames) {
  BareVp9 enc(kbps, threads);
  auto dec = variz::VpxDecoder::create(variz::VpxVideoCodecId::VP9, threads);
  Probe r{static_cast<double>(kbps)};
  if (!enc.ok() || !dec.ok()) return r;
  variz::testing::DesktopScene scene(kW, kH), reference(kW, kH);
  std::vector<uint8_t> yuv, tmp;
  int64_t bytes = 0, compared = 0;
  double psnr = 0;
  for (int64_t i = 0; i <= frames; ++i) {
    const auto n = first + static_cast<uint32_t>(i);
    (void)variz::convert_to_yuv(scene.frame(n), enc.yuvfmt(), yuv, tmp);
    std::optional<variz::YuvPicture> last;
    for (const auto& p : enc.encode(yuv, std::llround(i * 1000.0 / fps))) {
      if (i > 0) bytes += static_cast<int64_t>(p.size());
      auto pic = (*dec)->decode(p);
      if (pic.ok() && *pic) last = **pic;
    }
    if (i > 0 && last && i % kPsnrEvery == 0) {
      psnr += psnr_of(*last, reference, n);
      ++compared;
    }
  }
  r.psnr = compared ? psnr / static_cast<double>(compared) : 0;
  r.bytes_per_frame = static_cast<double>(bytes) / static_cast<double>(frames);
  return r;
}

// The bare encoder's bitrate searched (on a log scale) until its PSNR meets
// the pipeline's; bytes per frame at exactly that PSNR come from the two
// probes around it.
void BM_BareLibvpxAtPsnrOf(benchmark::State& state, PipelineResult (*ours_run)()) {
  const PipelineResult ours = ours_run();
  if (!ours.valid || ours.fps <= 0) return state.SkipWithError("needs the run it matches first, in the same process");
  pin_to_two_cores();
  const uint32_t threads = variz::codec_thread_num(64);
  const double fps = std::min(ours.fps, 120.0);
  // As many frames as the pipeline sent, within reason: the scene's window
  // jumps back every 160 or 180 frames, and each jump costs bytes.
  const int64_t frames = std::clamp<int64_t>(ours.frames, 150, 450);
  Probe low{}, high{};
  for (auto _ : state) {
    double lo = std::log(100.0), hi = std::log(12000.0);
    low = probe_bare(100, threads, fps, ours.first_scene_frame, frames);
    high = probe_bare(12000, threads, fps, ours.first_scene_frame, frames);
    for (int step = 0; step < 6 && low.psnr < ours.psnr && high.psnr > ours.psnr; ++step) {
      const double mid = (lo + hi) / 2;
      Probe m = probe_bare(static_cast<uint32_t>(std::exp(mid)), threads, fps, ours.first_scene_frame, frames);
      if (m.psnr < ours.psnr) {
        low = m;
        lo = mid;
      } else {
        high = m;
        hi = mid;
      }
    }
  }
  const double t = high.psnr > low.psnr ? (ours.psnr - low.psnr) / (high.psnr - low.psnr) : 0;
  state.counters["ours_psnr_db"] = ours.psnr;
  state.counters["ours_bytes_per_frame"] = ours.bytes_per_frame;
  state.counters["ours_fps"] = ours.fps;
  state.counters["bytes_per_frame_at_that_psnr"] =
      low.bytes_per_frame + std::clamp(t, 0.0, 1.0) * (high.bytes_per_frame - low.bytes_per_frame);
  state.counters["probe_low_kbps"] = low.kbps;
  state.counters["probe_low_psnr_db"] = low.psnr;
  state.counters["probe_high_kbps"] = high.kbps;
  state.counters["probe_high_psnr_db"] = high.psnr;
  state.counters["codec_threads"] = threads;
}
BENCHMARK_CAPTURE(BM_BareLibvpxAtPsnrOf, the_pipeline, &median_pipeline_run)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_CAPTURE(BM_BareLibvpxAtPsnrOf, our_encoder_alone, &encoder_alone_run)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
