// One 1920x1080 frame on the RGBA road: the filled slot of the session's
// video UI, its accessor with the frame's hold, the QImage over the slot's
// BGRA bytes (decodeRgbaFrame, as the image model makes it), the
// acknowledgement, and the one copy: the RGB32 paint into a 1920x1080
// target. Goal: at most 3x BM_FrameMemcpy of the same 8 MiB. Argument 1 is
// the road of a red-first slot beside it: the swap copy into the shown
// image, then its paint.
// BM_PaintAtScale paints a new 1920x1080 frame each time at the scales the
// session window uses (a window smaller or larger than the peer's screen),
// as the remote view does (ImagePainter), and BM_ShownMemcpy copies the
// bytes the window shows at that scale. Goal: at most 3x the shown memcpy.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <cmath>
#include <cstring>
#include <vector>

#include "client/video_ui.hpp"
#include "ui/models/image_model.hpp"

namespace {

constexpr uint32_t kW = 1920, kH = 1080;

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
        {f->data, f->len, f->width, f->height, f->stride, order, f->hold},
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

// The window's size at a scale (in hundredths): the scaled picture, at most
// the peer's own screen size (a zoomed picture shows a part of itself).
QSize shownSize(int64_t percent) {
  const double s = static_cast<double>(percent) / 100;
  return {std::min<int>(static_cast<int>(std::lround(kW * s)), kW), std::min<int>(static_cast<int>(std::lround(kH * s)), kH)};
}

void BM_ShownMemcpy(benchmark::State& state) {
  const QSize size = shownSize(state.range(0));
  std::vector<uint8_t> src(size_t(size.width()) * size.height() * 4, 0x5a), dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ShownMemcpy)->Arg(50)->Arg(67)->Arg(100)->Arg(150)->Unit(benchmark::kMillisecond);

void BM_PaintAtScale(benchmark::State& state) {
  const double scale = static_cast<double>(state.range(0)) / 100;
  QImage frames[2];
  for (int i = 0; i < 2; ++i) {
    const variz::ImageRgb img = filledImage();
    frames[i] = QImage(static_cast<int>(kW), static_cast<int>(kH), QImage::Format_RGB32);
    for (uint32_t y = 0; y < kH; ++y)
      std::memcpy(frames[i].scanLine(static_cast<int>(y)), img.raw.data() + size_t{img.stride()} * y, kW * 4);
    frames[i].setPixel(0, 0, static_cast<uint>(i));
  }
  QImage target(shownSize(state.range(0)), QImage::Format_RGB32);
  int n = 0;
  for (auto _ : state) {
    // A new frame each paint, as the window sees one each period.
    veltrano::ui::ImagePainter painter{&frames[n++ & 1], 0, 0, scale};
    QPainter p(&target);
    painter.paint(p);
    p.end();
    benchmark::DoNotOptimize(target.constBits());
  }
}
BENCHMARK(BM_PaintAtScale)->Arg(50)->Arg(67)->Arg(100)->Arg(150)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
