// Glass-to-glass latency: a square changes colour on the screen of a real
// `veltrano --server` (a child on a 1920x1080 Xvfb, temporary home, logged
// into by address), until the session in this process has a decoded picture
// in its RGBA slot that shows the new colour. Beside it, in the same run, the
// raw work alone on the same screen: one MIT-SHM grab, conversion, our VP9
// encoder and decoder and the RGB conversion, with no capture loop, pacing,
// network or session in between. And the same changes on the same kind of
// screen through x11vnc with its stock settings, read by a minimal raw RFB
// client over loopback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>

#include "bench/client/local_x11vnc.hpp"
#include "bench/client/raw_rfb_client.hpp"
#include "bench/client/server_rig.hpp"
#include "platform/linux/x11_capture.hpp"
#include "tests/e2e/server_fixture.hpp"
#include "tests/fakes/platform/xvfb_server.hpp"
#include "tests/src/platform/x_painter.hpp"
#include "tests/src/ui_session_interface/session_fixture.hpp"
#include "tests/variz/desktop_scene.hpp"
#include "ui_session_interface/session.hpp"
#include "variz/common/vpxcodec.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kW = 1920, kH = 1080;
// The square that changes, and the two colours it takes in turn.
constexpr int16_t kSqX = 1500, kSqY = 700;
constexpr uint16_t kSq = 160;
constexpr uint32_t kColours[2] = {0xd02020, 0x2040d0};
constexpr int kChanges = 30;

// Near enough after lossy coding: each channel within this much.
// `rgb` points at red, green, blue bytes.
bool shows(const uint8_t* rgb, uint32_t colour) {
  const int want[3] = {int(colour >> 16 & 0xff), int(colour >> 8 & 0xff), int(colour & 0xff)};
  for (int c = 0; c < 3; ++c)
    if (std::abs(int(rgb[c]) - want[c]) > 40) return false;
  return true;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double percentile90(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 9 / 10)];
}

using Rig = marivolte::bench::ServerRig;

// When the watched pixel first showed the colour waited for.
struct ColourWatch {
  std::mutex mu;
  std::condition_variable cv;
  int want = -1;
  std::optional<Clock::time_point> seen;
  void saw(const uint8_t* rgb, Clock::time_point at) {
    std::lock_guard lk(mu);
    if (want >= 0 && !seen && shows(rgb, kColours[want])) {
      seen = at;
      cv.notify_all();
    }
  }
  // What the session's slot shows at the square's centre.
  void on_picture(const variz::ImageRgb& img) {
    if (img.w != kW || img.h != kH) return;
    const uint8_t* p = img.raw.data() + size_t(kSqY + kSq / 2) * img.stride() + size_t(kSqX + kSq / 2) * 4;
    const uint8_t rgb[3] = {p[2], p[1], p[0]};  // the slot holds B, G, R, A
    saw(rgb, Clock::now());
  }
};

struct Latencies {
  std::vector<double> ms;
  int missed = 0;
};

// The square changes colour kChanges times, each until `watch` saw it or 3 s.
// The pause after a change is 150 ms and a part of a 30 fps frame period
// drawn afresh each time (the same draws for each pair): a fixed pause locks
// every change to one place in the server's frame period, and its wait for
// the next capture to one value instead of its spread.
Latencies time_changes(platform::testing::XPainter& painter, ColourWatch& watch) {
  Latencies out;
  std::mt19937 draws(91);
  std::uniform_int_distribution<int> apart(0, 33332);
  for (int i = 0; i < kChanges; ++i) {
    const int c = i % 2;
    {
      std::lock_guard lk(watch.mu);
      watch.want = c;
      watch.seen.reset();
    }
    const auto t0 = Clock::now();
    painter.fill(kSqX, kSqY, kSq, kSq, kColours[c]);  // returns once the server drew it
    std::unique_lock lk(watch.mu);
    if (watch.cv.wait_for(lk, 3s, [&] { return watch.seen.has_value(); })) {
      out.ms.push_back(std::chrono::duration<double, std::milli>(*watch.seen - t0).count());
    } else {
      ++out.missed;
    }
    watch.want = -1;
    lk.unlock();
    std::this_thread::sleep_for(150ms + std::chrono::microseconds(apart(draws)));  // apart, as a user's are
  }
  return out;
}

void report(benchmark::State& state, const Latencies& l) {
  state.counters["median_ms"] = median(l.ms);
  state.counters["p90_ms"] = percentile90(l.ms);
  state.counters["missed"] = l.missed;
}

void paint_desktop(platform::testing::XPainter& p) {
  variz::testing::DesktopScene scene(kW, kH);
  const auto& f = scene.frame(0);
  p.put_bgra(f.data.data(), f.stride, kW, kH);
}

void BM_GlassToGlass(benchmark::State& state) {
  Rig rig;
  rig.SetUp();
  if (rig.IsSkipped() || ::testing::Test::HasFailure()) return state.SkipWithError("no server rig (needs root)");
  // Started in the rig's private /tmp, where the server looks for its socket.
  auto x = fakes::XvfbServer::start({.screen = "1920x1080x24", .randr = true});
  if (!x.ok()) {
    rig.TearDown();
    return state.SkipWithError(x.error().c_str());
  }
  rig.set_display((*x)->display());
  // Else the root-owned active terminal reads as a login window holding the
  // console, and the server waits for a user instead of taking the session.
  Rig::hide_virtual_terminals();
  if (::testing::Test::HasFailure()) {
    rig.TearDown();
    return state.SkipWithError("cannot hide the virtual terminals");
  }
  platform::testing::XPainter painter((*x)->display());
  paint_desktop(painter);
  rig.start_server();
  rig.set_password("glass-Bench-1");
  rig.enter_controller_home();

  marivolte::ui_session_interface::SessionEnv env;
  rig.use_fake_rendezvous(env.loop.reach);
  env.server_key = [k = rig.rz_->key_base64()] { return k; };
  env.audio = false;
  auto ui = std::make_shared<marivolte::ui_session_interface::testing::Collector>();
  marivolte::ui_session_interface::SessionArgs args;
  args.peer_id = "127.0.0.1:" + std::to_string(rig.port_);
  args.password = "glass-Bench-1";
  auto session = marivolte::ui_session_interface::Session::make(std::move(args), ui, env);
  ColourWatch watch;
  session->video_ui().add_view({[&](const marivolte::client::VideoUiEvent& e) {
                                  session->video_ui().consume_rgba(e.display, [&](const variz::ImageRgb& img) {
                                    watch.on_picture(img);
                                  });
                                },
                                {0},
                                nullptr});
  if (!session->start() || !ui->wait_for("peer_info", {}, {}, 30s)) {
    session.reset();
    rig.TearDown();
    return state.SkipWithError("the session did not log in");
  }
  std::this_thread::sleep_for(2s);  // past the first frames and the start of the frame rate

  Latencies l;
  for (auto _ : state) l = time_changes(painter, watch);
  session.reset();
  rig.TearDown();
  report(state, l);
}
BENCHMARK(BM_GlassToGlass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The raw work for one change on the same kind of screen: grab, convert,
// encode, decode, to RGB, with a running encoder (the key frame before).
void BM_RawCaptureEncodeDecode(benchmark::State& state) {
  using namespace marivolte;
  auto x = fakes::XvfbServer::start({.screen = "1920x1080x24"});
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  platform::testing::XPainter painter((*x)->display());
  paint_desktop(painter);
  auto g = platform::x11::Grabber::create((*x)->display(), {0, 0, kW, kH}, platform::x11::GrabMode::Shm);
  auto enc = variz::VpxEncoder::create(variz::VpxEncoderConfig{kW, kH, 0.67f, variz::VpxVideoCodecId::VP9, {}}, false);
  auto dec = variz::VpxDecoder::create(variz::VpxVideoCodecId::VP9);
  if (!g.ok() || !enc.ok() || !dec.ok()) return state.SkipWithError("grabber or codec");
  std::vector<uint8_t> yuv, tmp;
  variz::ImageRgb rgb;
  rgb.fmt = variz::ImageFormat::ARGB;  // B, G, R, A, as the session's slot
  rgb.align = 1;
  int64_t ms_at = 0;
  // One change through it all; whether the result shows `colour`.
  auto once = [&](std::optional<uint32_t> colour) {
    auto f = (*g)->grab();
    if (!f.ok()) return false;
    variz::PixelFrame px{f->buffer->bytes(), f->stride, f->width, f->height, variz::Pixfmt::BGRA};
    if (!variz::convert_to_yuv(px, (*enc)->yuvfmt(), yuv, tmp).ok()) return false;
    auto packets = (*enc)->encode(yuv, ms_at += 33);
    if (!packets.ok()) return false;
    std::optional<variz::YuvPicture> last;
    for (const auto& p : *packets) {
      auto pic = (*dec)->decode(p.data.span());
      if (pic.ok() && *pic) last = **pic;
    }
    if (!last || !variz::picture_to_rgb(*last, rgb).ok()) return false;
    if (!colour) return true;
    const uint8_t* p = rgb.raw.data() + size_t(kSqY + kSq / 2) * rgb.stride() + size_t(kSqX + kSq / 2) * 4;
    const uint8_t at[3] = {p[2], p[1], p[0]};
    return shows(at, *colour);
  };
  (void)once(std::nullopt);  // the key frame
  std::vector<double> ms;
  int missed = 0;
  for (auto _ : state) {
    for (int i = 0; i < kChanges; ++i) {
      const int c = i % 2;
      const auto t0 = Clock::now();
      painter.fill(kSqX, kSqY, kSq, kSq, kColours[c]);
      // The first frame after a change may not yet carry it at full strength
      // (rate control): encode again until it does, as the service would.
      bool ok = false;
      for (int k = 0; k < 10 && !ok; ++k) ok = once(kColours[c]);
      if (ok) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      else ++missed;
    }
  }
  state.counters["median_ms"] = median(ms);
  state.counters["p90_ms"] = percentile90(ms);
  state.counters["missed"] = missed;
}
BENCHMARK(BM_RawCaptureEncodeDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The reference: x11vnc on the same kind of screen, stock settings, read by a
// raw RFB client that keeps one incremental request outstanding; a change is
// seen when a received rectangle covering the square's centre shows it.
void BM_X11vncRawRfb(benchmark::State& state) {
  auto x = fakes::XvfbServer::start({.screen = "1920x1080x24", .randr = true});
  if (!x.ok()) return state.SkipWithError(x.error().c_str());
  platform::testing::XPainter painter((*x)->display());
  paint_desktop(painter);
  auto vnc = bench_client::LocalX11vnc::start((*x)->display(), 15s);
  if (!vnc.ok()) return state.SkipWithError(vnc.error().c_str());
  ColourWatch watch;
  bench_client::RawRfbClient::Watch pixel;
  pixel.x = kSqX + kSq / 2;
  pixel.y = kSqY + kSq / 2;
  pixel.on_pixel = [&watch](const uint8_t* rgb, Clock::time_point at) { watch.saw(rgb, at); };
  auto client = bench_client::RawRfbClient::connect((*vnc)->port(), std::move(pixel), 5s);
  if (!client.ok()) return state.SkipWithError(client.error().c_str());
  if ((*client)->width() != kW || (*client)->height() != kH) return state.SkipWithError("x11vnc serves another size");
  // x11vnc measures the link of a new client for a few seconds before it
  // sends changes: one untimed change, seen, ends that.
  {
    std::unique_lock lk(watch.mu);
    watch.want = 1;
    watch.seen.reset();
    lk.unlock();
    painter.fill(kSqX, kSqY, kSq, kSq, kColours[1]);
    lk.lock();
    const bool warm = watch.cv.wait_for(lk, 20s, [&] { return watch.seen.has_value(); });
    watch.want = -1;
    if (!warm) {
      const std::string why = "x11vnc sent no change in 20 s " + (*client)->error();
      return state.SkipWithError(why.c_str());
    }
  }
  std::this_thread::sleep_for(1s);
  Latencies l;
  for (auto _ : state) l = time_changes(painter, watch);
  const std::string fault = (*client)->error();
  if (!fault.empty()) return state.SkipWithError(fault.c_str());
  report(state, l);
  state.counters["updates"] = double((*client)->updates());
}
BENCHMARK(BM_X11vncRawRfb)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
