// One 1920x1080 frame on the RGBA road: the filled slot of the session's
// video UI, its accessor with the frame's hold, the QImage over the slot's
// BGRA bytes (decodeRgbaFrame, as the image model makes it), the
// acknowledgement, and the one copy: the RGB32 paint into a 1920x1080
// target. Goal: at most 3x BM_FrameMemcpy of the same 8 MiB. Argument 1 is
// the road of a red-first slot beside it: the swap copy into the shown
// image, then its paint.
// At the scales the session window uses (a window smaller or larger than
// the peer's screen), a new 1920x1080 frame each time: BM_PaintAtScale runs
// the production road, the frame's arrival scaling it for the window on the
// thread that delivers it (FrameScaler::arrive, on a thread of its own here:
// counter arrival_ms) and the GUI thread taking it and painting the shown
// part (its time is the benchmark's time); BM_SmoothPaintAtScale is the
// former road, a smooth scaled draw of the whole frame at paint
// (ImagePainter); BM_ShownMemcpy copies the bytes the window shows.
// Goal: the GUI thread's part at most 3x the shown memcpy.
// BM_ShownPartPaintAtRatio: that paint alone on a screen of a device pixel
// ratio (1, 1.25, 1.5, 2), a row copy at each. Counter cpu_ms:
// the CPU time of all the process's threads per frame (Qt's smooth draw
// spreads over a pool of its own; the benchmark's CPU column sees only the
// calling thread).
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <optional>
#include <mutex>
#include <thread>
#include <vector>

#include "client/video_ui.hpp"
#include "ui/models/frame_scaler.hpp"
#include "ui/models/image_model.hpp"
#include "bench/ui/shown_window.hpp"

namespace {

using namespace veltrano::bench;

void setCpuPerFrame(benchmark::State& state, double since) {
  state.counters["cpu_ms"] = (processCpuSeconds() - since) * 1e3 / static_cast<double>(std::max<int64_t>(1, state.iterations()));
}

variz::ImageRgb filledImage(variz::ImageFormat fmt = variz::ImageFormat::ARGB) {
  variz::ImageRgb img;
  img.w = kW;
  img.h = kH;
  img.align = 64;
  img.fmt = fmt;  // ARGB: blue, green, red, alpha, as the decoder writes the slot
  img.raw.resize(size_t{img.stride()} * kH);
  for (size_t i = 0; i < img.raw.size(); i += 4) {
    img.raw[i] = static_cast<uint8_t>(i >> 4);
    img.raw[i + 1] = static_cast<uint8_t>(i >> 12);
    img.raw[i + 2] = static_cast<uint8_t>(i >> 20);
    img.raw[i + 3] = 0xff;
  }
  return img;
}

void BM_FrameMemcpy(benchmark::State& state) {
  std::vector<uint8_t> src(size_t{kW} * kH * 4, 0x5a), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.size()));
}
BENCHMARK(BM_FrameMemcpy)->Unit(benchmark::kMillisecond);

void BM_RgbaSlotToPaint(benchmark::State& state) {
  marivolte::client::SessionVideoUi ui;
  marivolte::client::VideoView view;
  view.displays = {0};
  view.events = [](const marivolte::client::VideoUiEvent&) {};
  const int id = ui.add_view(std::move(view));
  const bool redFirst = state.range(0) == 1;
  const auto fmt = redFirst ? variz::ImageFormat::ABGR : variz::ImageFormat::ARGB;
  const auto order = redFirst ? veltrano::ui::CoreBridge::RgbaFrame::Order::Rgba
                              : veltrano::ui::CoreBridge::RgbaFrame::Order::Bgra;
  variz::ImageRgb a = filledImage(fmt), b = filledImage(fmt);
  const variz::ImageRgb pattern = filledImage();
  const size_t a0 = a.raw.size();
  QImage target(static_cast<int>(kW), static_cast<int>(kH), QImage::Format_RGB32);
  bool flip = false;
  QImage shown;
  for (auto _ : state) {
    state.PauseTiming();
    variz::ImageRgb& next = flip ? a : b;
    // The slot hands back a buffer nobody holds, at first an empty one that
    // the decoder would size.
    if (next.raw.size() != a0) next = filledImage(fmt);
    // The decoder writes every byte of the picture just before the hand-over.
    std::memcpy(next.raw.data(), pattern.raw.data(), a0);
    ui.on_rgba(0, next);  // the decoder's work and hand-over, not the UI's
    flip = !flip;
    state.ResumeTiming();
    const auto f = ui.rgba_frame(0);
    if (!f) {
      state.SkipWithError("no parked frame");
      break;
    }
    auto img = veltrano::ui::decodeRgbaFrame(
        {f->data, f->len, f->width, f->height, f->stride, order, f->hold, std::nullopt},
        &shown);
    ui.next_rgba(id, 0);
    if (!img.ok()) {
      state.SkipWithError("decode failed");
      break;
    }
    QPainter p(&target);
    p.drawImage(0, 0, img.value());
    p.end();
    benchmark::DoNotOptimize(target.constBits());
    shown = std::move(img).value();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kW * kH * 4);
}
BENCHMARK(BM_RgbaSlotToPaint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ShownMemcpy(benchmark::State& state) { veltrano::bench::shownBytesMemcpy(state); }
BENCHMARK(BM_ShownMemcpy)->ArgsProduct({{50, 67, 100, 150}, {0}})->Unit(benchmark::kMillisecond);


void BM_SmoothPaintAtScale(benchmark::State& state) {
  const WindowAt w = windowAt(state.range(0));
  QImage frames[2];
  for (int i = 0; i < 2; ++i) {
    const variz::ImageRgb img = filledImage();
    frames[i] = QImage(static_cast<int>(kW), static_cast<int>(kH), QImage::Format_RGB32);
    for (uint32_t y = 0; y < kH; ++y)
      std::memcpy(frames[i].scanLine(static_cast<int>(y)), img.raw.data() + size_t{img.stride()} * y, kW * 4);
    frames[i].setPixel(0, 0, static_cast<uint>(i));
  }
  QImage target(w.view, QImage::Format_RGB32);
  int n = 0;
  const double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    // A new frame each paint, as the window sees one each period.
    veltrano::ui::ImagePainter painter{&frames[n++ & 1], w.origin.x() / w.scale, w.origin.y() / w.scale, w.scale,
                                       std::nullopt};
    QPainter p(&target);
    painter.paint(p);
    p.end();
    benchmark::DoNotOptimize(target.constBits());
  }
  setCpuPerFrame(state, cpu0);
}
BENCHMARK(BM_SmoothPaintAtScale)->Arg(50)->Arg(67)->Arg(100)->Arg(150)->UseRealTime()->Unit(benchmark::kMillisecond);

// The thread that delivers frame notices (the core's, in the program).
class DeliveringThread {
 public:
  DeliveringThread() : thread_([this] { run(); }) {}
  ~DeliveringThread() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Runs `job` there and waits for it.
  void run(std::function<void()> job) {
    std::unique_lock lk(mu_);
    job_ = std::move(job);
    cv_.notify_all();
    cv_.wait(lk, [this] { return !job_; });
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return stop_ || job_; });
      if (stop_) return;
      job_();
      job_ = nullptr;
      cv_.notify_all();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread thread_;
};

void BM_PaintAtScale(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const WindowAt w = windowAt(state.range(0));
  // Two of the core's buffers in turn, blue, green, red, alpha, under holds.
  std::shared_ptr<std::vector<uint8_t>> buffers[2];
  for (auto& b : buffers) {
    const variz::ImageRgb img = filledImage();
    b = std::make_shared<std::vector<uint8_t>>(img.raw.begin(), img.raw.begin() + size_t{kW} * kH * 4);
  }
  const auto frameOf = [&](int i) {
    return veltrano::ui::CoreBridge::RgbaFrame{buffers[i]->data(), buffers[i]->size(), kW, kH, kW * 4,
                                               veltrano::ui::CoreBridge::RgbaFrame::Order::Bgra, buffers[i], std::nullopt};
  };
  const auto part = veltrano::ui::shownPartFor(QSize(kW, kH), w.scale, w.origin, QRect(QPoint(), w.view), 1);
  veltrano::ui::FrameScaler scaler;
  scaler.setTarget(part);
  DeliveringThread core;
  QImage target(w.view, QImage::Format_RGB32);
  std::optional<veltrano::ui::FrameScaler::Arrived> shown;
  double arrival = 0;
  int n = 0;
  const double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    const auto frame = frameOf(n++ & 1);
    core.run([&] {
      const auto t0 = Clock::now();
      scaler.arrive(0, frame);
      arrival += std::chrono::duration<double>(Clock::now() - t0).count();
    });
    // The GUI thread: the arrival's work for the frame it reads, the paint.
    const auto t0 = Clock::now();
    auto got = scaler.take(0, frame);
    if (!got) {
      state.SkipWithError("the arrival left nothing");
      break;
    }
    QPainter p(&target);
    if (part && !got->picture.isNull()) {
      veltrano::ui::paintShownPart(p, got->picture, *part);
    } else {
      veltrano::ui::ImagePainter{&got->frame, w.origin.x() / w.scale, w.origin.y() / w.scale, w.scale, std::nullopt}
          .paint(p);
    }
    p.end();
    benchmark::DoNotOptimize(target.constBits());
    if (shown && !shown->picture.isNull()) scaler.recycle(std::move(shown->picture));
    shown = std::move(got);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  setCpuPerFrame(state, cpu0);
  state.counters["arrival_ms"] = benchmark::Counter(arrival * 1e3 / static_cast<double>(std::max<int64_t>(1, state.iterations())));
}
BENCHMARK(BM_PaintAtScale)->Arg(50)->Arg(67)->Arg(100)->Arg(150)->UseManualTime()->Unit(benchmark::kMillisecond);

// The GUI thread's paint of the shown part the window shows at 67 % on a
// screen of device ratio state.range(0) / 100 (the backing store's pixels
// at that ratio): a new scaled picture each time, of the shown device
// pixels. Goal: BM_ShownMemcpy/67/0, a copy of as many bytes, at every ratio.
void BM_ShownPartPaintAtRatio(benchmark::State& state) {
  const double ratio = static_cast<double>(state.range(0)) / 100;
  const QSize device = windowAt(67).view;
  QImage pictures[2];
  for (int i = 0; i < 2; ++i) {
    pictures[i] = QImage(device, QImage::Format_RGB32);
    pictures[i].fill(0xff204080u + static_cast<uint>(i));
    pictures[i].setDevicePixelRatio(ratio);
  }
  const veltrano::ui::ShownPart at{QSize(kW, kH), device, QRect(QPoint(), device), QPoint(), ratio};
  QImage target(device, QImage::Format_RGB32);
  target.setDevicePixelRatio(ratio);
  int n = 0;
  const double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    QPainter p(&target);
    veltrano::ui::paintShownPart(p, pictures[n++ & 1], at);
    p.end();
    benchmark::DoNotOptimize(target.constBits());
  }
  setCpuPerFrame(state, cpu0);
}
BENCHMARK(BM_ShownPartPaintAtRatio)->Arg(100)->Arg(125)->Arg(150)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
