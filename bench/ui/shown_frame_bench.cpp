// One decoded 1920x1080 4:2:0 picture to the window's pixels at the scales
// the session window uses, everything after the decoder on one thread: the
// facade's conversion, the hand-over into the session's slot, the frame's
// arrival in the window (FrameScaler) and the GUI thread's paint of what is
// shown (argument 3: 1 in the session window's own size, scrolled to an odd
// column and row). Argument 2 picks the road: 0 converts the whole picture and the
// window scales the RGB frame on arrival (the former road), 1 converts only
// the shown part, scaled in the picture's planes to the shown size (the
// window tells the core that part, as RemoteImageView does). cpu_ms is the
// process's CPU time per shown frame, split (thread CPU) into convert_ms,
// handover_ms (the slot, the accessor, FrameScaler's arrival and take, the
// acknowledgement) and paint_ms (the paint into the window's image).
// BM_ShownBytesMemcpy beside it copies the bytes the window shows. Goal:
// road 1 at most 3x the shown memcpy. BM_LibyuvScaleThenConvert is the
// stock road to the same part for convert_ms: libyuv's bilinear I420Scale of
// the whole picture to the shown scale, then I420ToARGB of the part.
#include <benchmark/benchmark.h>

#include <QImage>
#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "client/video_ui.hpp"
#include "ui/models/frame_scaler.hpp"
#include "ui/models/image_model.hpp"
#include "variz/common/convert.hpp"
#include <libyuv.h>
#include "bench/ui/shown_window.hpp"

namespace {

using namespace veltrano::bench;



void BM_ShownBytesMemcpy(benchmark::State& state) { veltrano::bench::shownBytesMemcpy(state); }
BENCHMARK(BM_ShownBytesMemcpy)
    ->ArgsProduct({{50, 67, 100, 150}, {0}})
    ->Args({100, 1})
    ->Unit(benchmark::kMillisecond);

// A picture with edges and gradients in all three planes, as a decoder hands it out.
struct Picture {
  std::vector<uint8_t> y = std::vector<uint8_t>(size_t{kW} * kH), u = std::vector<uint8_t>(size_t{kW} * kH / 4),
                       v = std::vector<uint8_t>(size_t{kW} * kH / 4);
  Picture() {
    for (uint32_t r = 0; r < kH; ++r)
      for (uint32_t c = 0; c < kW; ++c) y[size_t{r} * kW + c] = static_cast<uint8_t>(16 + ((c / 8 + r / 8) % 2) * 100 + c % 100);
    for (uint32_t r = 0; r < kH / 2; ++r)
      for (uint32_t c = 0; c < kW / 2; ++c) {
        u[size_t{r} * (kW / 2) + c] = static_cast<uint8_t>(64 + c % 128);
        v[size_t{r} * (kW / 2) + c] = static_cast<uint8_t>(64 + r % 128);
      }
  }
  variz::YuvPicture yuv() const {
    return {variz::Pixfmt::I420, kW, kH, {y.data(), u.data(), v.data()}, {int{kW}, int{kW / 2}, int{kW / 2}}};
  }
};

void BM_ShownFrameFromPicture(benchmark::State& state) {
  const WindowAt w = windowAt(state.range(0), state.range(2) == 1);
  const bool atShownSize = state.range(1) == 1;
  const Picture picture;
  marivolte::client::SessionVideoUi videoUi;
  marivolte::client::VideoView view;
  view.displays = {0};
  view.events = [](const marivolte::client::VideoUiEvent&) {};
  const int id = videoUi.add_view(std::move(view));
  const auto part = veltrano::ui::shownPartFor(QSize(kW, kH), w.scale, w.origin, QRect(QPoint(), w.view), 1);
  veltrano::ui::FrameScaler scaler;
  scaler.tellCore = [&](int display, const std::optional<veltrano::ui::ShownPart>& at) {
    if (!atShownSize || !at) {
      videoUi.set_view_shown(id, display, std::nullopt);
      return;
    }
    const auto n = [](int v) { return static_cast<uint32_t>(v); };
    videoUi.set_view_shown(id, display,
                         variz::ShownPart{n(at->source.width()), n(at->source.height()), n(at->whole.width()),
                                          n(at->whole.height()), n(at->part.x()), n(at->part.y()), n(at->part.width()),
                                          n(at->part.height())});
  };
  scaler.setTarget(part, 0);
  variz::ImageRgb rgb;  // the decoder thread's picture
  rgb.fmt = variz::ImageFormat::ARGB;
  std::vector<uint8_t> planes;
  QImage target(w.view, QImage::Format_RGB32);
  std::optional<veltrano::ui::FrameScaler::Arrived> shown;
  double stage[3] = {};  // the conversion, the hand-over, the paint
  const double cpu0 = processCpuSeconds();
  for (auto _ : state) {
    double t = threadCpuSeconds();
    const auto lap = [&](double& into) {
      const double now = threadCpuSeconds();
      into += now - t;
      t = now;
    };
    rgb.shown = videoUi.shown_part(0);
    videoUi.lend_buffer(0, rgb);
    if (auto r = variz::picture_to_rgb(picture.yuv(), rgb, &planes); !r.ok() || !*r) {
      state.SkipWithError("the conversion failed");
      break;
    }
    lap(stage[0]);
    videoUi.on_rgba(0, rgb);
    const auto f = videoUi.rgba_frame(0);
    if (!f) {
      state.SkipWithError("no parked frame");
      break;
    }
    veltrano::ui::CoreBridge::RgbaFrame frame{f->data, f->len, f->width, f->height, f->stride,
                                              veltrano::ui::CoreBridge::RgbaFrame::Order::Bgra, f->hold, std::nullopt};
    if (f->part)
      frame.part = {f->part->source_w, f->part->source_h, f->part->whole_w, f->part->whole_h,
                    f->part->x,        f->part->y,        f->part->w,       f->part->h};
    scaler.arrive(0, frame);
    auto got = scaler.take(0, frame);
    videoUi.next_rgba(id, 0);
    if (!got) {
      state.SkipWithError("the arrival left nothing");
      break;
    }
    lap(stage[1]);
    QPainter p(&target);
    if (part && got->part && got->part->fits(*part)) {
      veltrano::ui::paintShownPart(p, got->frame, *part);
    } else if (part && !got->picture.isNull()) {
      veltrano::ui::paintShownPart(p, got->picture, *part);
    } else {
      veltrano::ui::ImagePainter{&got->frame, w.origin.x() / w.scale, w.origin.y() / w.scale, w.scale, std::nullopt}
          .paint(p);
    }
    p.end();
    benchmark::DoNotOptimize(target.constBits());
    lap(stage[2]);
    if (shown && !shown->picture.isNull()) scaler.recycle(std::move(shown->picture));
    shown = std::move(got);
  }
  const double frames = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  state.counters["cpu_ms"] = (processCpuSeconds() - cpu0) * 1e3 / frames;
  state.counters["convert_ms"] = stage[0] * 1e3 / frames;
  state.counters["handover_ms"] = stage[1] * 1e3 / frames;
  state.counters["paint_ms"] = stage[2] * 1e3 / frames;
  state.SetLabel(atShownSize ? "converted at the shown size" : "converted whole, scaled on arrival");
}
void BM_LibyuvScaleThenConvert(benchmark::State& state) {
  const WindowAt w = windowAt(state.range(0), state.range(1) == 1);
  const Picture picture;
  const auto part = veltrano::ui::shownPartFor(QSize(kW, kH), w.scale, w.origin, QRect(QPoint(), w.view), 1);
  if (!part) {
    state.SkipWithError("no shown part");
    return;
  }
  const int ww = part->whole.width(), wh = part->whole.height(), cw = (ww + 1) / 2, ch = (wh + 1) / 2;
  const bool same = ww == int{kW} && wh == int{kH};
  std::vector<uint8_t> y(size_t(ww) * wh), u(size_t(cw) * ch), v(size_t(cw) * ch);
  std::vector<uint8_t> out(size_t(part->part.width()) * part->part.height() * 4);
  // From the even column and row, as a 4:2:0 part is read.
  const int x0 = part->part.x() & ~1, y0 = part->part.y() & ~1;
  for (auto _ : state) {
    const uint8_t *py = picture.y.data(), *pu = picture.u.data(), *pv = picture.v.data();
    int sy = int{kW}, sc = int{kW / 2};
    if (!same) {
      libyuv::I420Scale(py, sy, pu, sc, pv, sc, int{kW}, int{kH}, y.data(), ww, u.data(), cw, v.data(), cw, ww, wh,
                        libyuv::kFilterBilinear);
      py = y.data(), pu = u.data(), pv = v.data(), sy = ww, sc = cw;
    }
    libyuv::I420ToARGB(py + ptrdiff_t{sy} * y0 + x0, sy, pu + ptrdiff_t{sc} * (y0 / 2) + x0 / 2, sc,
                       pv + ptrdiff_t{sc} * (y0 / 2) + x0 / 2, sc, out.data(), part->part.width() * 4,
                       part->part.width(), part->part.height());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LibyuvScaleThenConvert)
    ->ArgsProduct({{50, 67, 100, 150}, {0}})
    ->Args({100, 1})
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ShownFrameFromPicture)
    ->ArgsProduct({{50, 67, 100, 150}, {0, 1}, {0}})
    ->ArgsProduct({{100}, {0, 1}, {1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
