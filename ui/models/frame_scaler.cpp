#include "ui/models/frame_scaler.hpp"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <libyuv.h>
#include <utility>
#include <vector>

#include "ui/models/image_model.hpp"

namespace veltrano::ui {
namespace {

// A scaled side beyond this is left to the painter (it clips on its own).
constexpr double kMaxScaledSide = 1 << 20;

// The source pixel under each scaled pixel's centre, in 16.16 fixed point:
// the lower neighbour and the weight (0..255) of the upper one.
struct Tap {
  int lo, hi;
  std::uint16_t weight;
};
Tap tapAt(std::int64_t i, int source, int scaled) {
  const std::int64_t step = (std::int64_t{source} << 16) / scaled;
  const std::int64_t pos = i * step + step / 2 - 0x8000;
  if (pos <= 0) return {0, 0, 0};
  const int lo = static_cast<int>(pos >> 16);
  if (lo >= source - 1) return {source - 1, source - 1, 0};
  return {lo, lo + 1, static_cast<std::uint16_t>((pos >> 8) & 0xff)};
}

using U16x8 = std::uint16_t __attribute__((vector_size(16)));
using U8x8 = std::uint8_t __attribute__((vector_size(8)));

}  // namespace

std::optional<ShownPart> shownPartFor(QSize source, double scale, QPointF origin, QRect visible, double ratio) {
  if (source.isEmpty() || !(scale > 0) || !(ratio > 0) || !std::isfinite(scale) || !std::isfinite(ratio) ||
      !std::isfinite(origin.x()) || !std::isfinite(origin.y()) || visible.isEmpty())
    return std::nullopt;
  // One picture pixel a device pixel is a plain copy: the part is then the
  // view's share of the picture at its own size. Other unfiltered draws stay
  // with the painter, which puts the whole picture at its own nearly-one
  // scale (a view that fits the picture shows all of it anyway).
  const bool unscaled = ImagePainter::filterFor(scale) == ImagePainter::Filter::None;
  if (unscaled && (ratio != 1 || scale != 1)) return std::nullopt;
  const double d = unscaled ? 1 : scale * ratio;
  const double w = std::round(source.width() * d), h = std::round(source.height() * d);
  const double x = std::round(origin.x() * ratio), y = std::round(origin.y() * ratio);
  if (w < 1 || h < 1 || w > kMaxScaledSide || h > kMaxScaledSide || std::abs(x) > kMaxScaledSide ||
      std::abs(y) > kMaxScaledSide)
    return std::nullopt;
  const QRect device(static_cast<int>(std::lround(visible.x() * ratio)), static_cast<int>(std::lround(visible.y() * ratio)),
                     static_cast<int>(std::lround(visible.width() * ratio)),
                     static_cast<int>(std::lround(visible.height() * ratio)));
  const QPoint at(static_cast<int>(x), static_cast<int>(y));
  const QRect part = device.translated(-at).intersected(QRect(0, 0, static_cast<int>(w), static_cast<int>(h)));
  if (part.isEmpty()) return std::nullopt;
  return ShownPart{source, QSize(static_cast<int>(w), static_cast<int>(h)), part, at + part.topLeft(), ratio};
}

Result<QImage> scaleShownPart(const QImage& frame, const ShownPart& at, QImage* reuse) {
  if (frame.isNull() || frame.size() != at.source) return make_error("the frame is not of the size the part was cut for");
  if (at.part.isEmpty() || !QRect(QPoint(), at.whole).contains(at.part))
    return make_error("the shown part lies outside the scaled frame");
  QImage src = frame;
  if (src.format() != QImage::Format_RGB32 && src.format() != QImage::Format_ARGB32 &&
      src.format() != QImage::Format_ARGB32_Premultiplied)
    src = src.convertToFormat(QImage::Format_RGB32);
  QImage out;
  if (reuse != nullptr && reuse->size() == at.part.size() && reuse->format() == QImage::Format_RGB32 && reuse->isDetached())
    out = std::exchange(*reuse, QImage());
  else
    out = QImage(at.part.size(), QImage::Format_RGB32);
  if (out.isNull()) return make_error("out of memory for a scaled frame");
  out.setDevicePixelRatio(at.ratio);

  const int sw = src.width(), sh = src.height();
  const int n = at.part.width();
  // Per scaled column: the two source pixels and the weights, two columns a vector.
  std::vector<Tap> cols(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) cols[static_cast<std::size_t>(i)] = tapAt(at.part.x() + i, sw, at.whole.width());
  const int first = cols.front().lo, last = cols.back().hi;
  const int span = last - first + 1;
  // Per pair of scaled columns: the offsets of the four source pixels (in
  // the row read) and the two weights as one vector.
  struct Pair {
    std::int32_t lo0, lo1, hi0, hi1;
    U16x8 weight;
  };
  std::vector<Pair> pairs(static_cast<std::size_t>(n + 1) / 2);
  for (int i = 0; i < n; i += 2) {
    const Tap& a = cols[static_cast<std::size_t>(i)];
    const Tap& b = cols[static_cast<std::size_t>(std::min(i + 1, n - 1))];
    pairs[static_cast<std::size_t>(i) / 2] = {a.lo - first, b.lo - first, a.hi - first, b.hi - first,
                                              U16x8{a.weight, a.weight, a.weight, a.weight, b.weight, b.weight,
                                                    b.weight, b.weight}};
  }
  std::vector<std::uint32_t> blend(static_cast<std::size_t>(span));
  const std::uint8_t* bits = src.constBits();
  const auto line = static_cast<std::size_t>(src.bytesPerLine());
  const U16x8 opaque{0, 0, 0, 0xff, 0, 0, 0, 0xff};
  const std::size_t whole = static_cast<std::size_t>(n) / 2;
  // At most 255 * 256 + 128: the sum stays within 16 bits, and a flat
  // colour comes out exactly as it went in.
  const auto across = [&](const std::uint32_t* row, std::uint8_t* dst) {
    const auto mix = [&](const Pair& q) {
      const std::uint64_t p = std::uint64_t{row[q.lo0]} | (std::uint64_t{row[q.lo1]} << 32);
      const std::uint64_t h = std::uint64_t{row[q.hi0]} | (std::uint64_t{row[q.hi1]} << 32);
      U8x8 pl, hl;
      std::memcpy(&pl, &p, sizeof pl);
      std::memcpy(&hl, &h, sizeof hl);
      const U16x8 m = ((__builtin_convertvector(pl, U16x8) * (256 - q.weight) +
                        __builtin_convertvector(hl, U16x8) * q.weight + 128) >>
                       8) |
                      opaque;
      return __builtin_convertvector(m, U8x8);
    };
    for (std::size_t k = 0; k < whole; ++k) {
      const U8x8 px = mix(pairs[k]);
      std::memcpy(dst + 8 * k, &px, 8);
    }
    if (n % 2 != 0) {
      const U8x8 px = mix(pairs[whole]);
      std::memcpy(dst + 8 * whole, &px, 4);
    }
  };
  const auto sourceRow = [&](int y) {
    return reinterpret_cast<const std::uint32_t*>(bits + line * static_cast<std::size_t>(y) + 4 * static_cast<std::size_t>(first));
  };
  if (at.whole.height() <= sh) {
    // Fewer rows than the source: each scaled row mixes its two source rows
    // over the columns read, then across.
    for (int j = 0; j < at.part.height(); ++j) {
      const Tap r = tapAt(at.part.y() + j, sh, at.whole.height());
      const std::uint32_t* row = sourceRow(r.lo);
      if (r.weight != 0) {
        libyuv::ARGBInterpolate(reinterpret_cast<const std::uint8_t*>(row), 0,
                                reinterpret_cast<const std::uint8_t*>(sourceRow(r.hi)), 0,
                                reinterpret_cast<std::uint8_t*>(blend.data()), 0, span, 1, r.weight);
        row = blend.data();
      }
      across(row, out.scanLine(j));
    }
    return out;
  }
  // More rows than the source: each source row is scaled across once (two
  // kept), and each scaled row mixes two of those.
  std::vector<std::uint8_t> kept[2] = {std::vector<std::uint8_t>(4 * static_cast<std::size_t>(n)),
                                       std::vector<std::uint8_t>(4 * static_cast<std::size_t>(n))};
  int keptRow[2] = {-1, -1};
  const auto acrossRow = [&](int y) -> const std::uint8_t* {
    for (int k = 0; k < 2; ++k)
      if (keptRow[k] == y) return kept[k].data();
    const int k = keptRow[0] < keptRow[1] ? 0 : 1;  // the upper one is no longer needed
    across(sourceRow(y), kept[k].data());
    keptRow[k] = y;
    return kept[k].data();
  };
  for (int j = 0; j < at.part.height(); ++j) {
    const Tap r = tapAt(at.part.y() + j, sh, at.whole.height());
    std::uint8_t* dst = out.scanLine(j);
    if (r.weight == 0) {
      std::memcpy(dst, acrossRow(r.lo), 4 * static_cast<std::size_t>(n));
      continue;
    }
    const std::uint8_t* upper = acrossRow(r.lo);
    const std::uint8_t* lower = acrossRow(r.hi);
    libyuv::ARGBInterpolate(upper, 0, lower, 0, dst, 0, n, 1, r.weight);
  }
  return out;
}

void paintShownPart(QPainter& p, const QImage& picture, const ShownPart& at) {
  // Device pixel for device pixel, whatever ratio the picture carries. Drawn
  // in device pixels, with the device's scale undone: under a fractional
  // scale (1.25, 1.5) the raster engine would resample the picture at 1:1,
  // at four times the cost of the row copy it makes of an unscaled one.
  const QRectF place(QPointF(at.at), QSizeF(picture.size()));
  if (at.ratio == 1) {
    p.drawImage(place, picture);
    return;
  }
  const QTransform before = p.worldTransform();
  p.setWorldTransform(QTransform::fromScale(1 / at.ratio, 1 / at.ratio), true);
  p.drawImage(place, picture);
  p.setWorldTransform(before);
}

std::optional<FramePart> framePartOf(const CoreBridge::RgbaFrame& f) {
  if (!f.part) return std::nullopt;
  const auto& p = *f.part;
  constexpr std::uint32_t kSide = 1u << 20;
  if (p.sourceWidth == 0 || p.sourceHeight == 0 || p.wholeWidth == 0 || p.wholeHeight == 0 || p.sourceWidth > kSide ||
      p.sourceHeight > kSide || p.wholeWidth > kSide || p.wholeHeight > kSide || p.width != f.width ||
      p.height != f.height || std::uint64_t{p.x} + p.width > p.wholeWidth || std::uint64_t{p.y} + p.height > p.wholeHeight)
    return std::nullopt;
  const auto i = [](std::uint32_t v) { return static_cast<int>(v); };
  return FramePart{QSize(i(p.sourceWidth), i(p.sourceHeight)), QSize(i(p.wholeWidth), i(p.wholeHeight)),
                   QRect(i(p.x), i(p.y), i(p.width), i(p.height))};
}

void FrameScaler::setTarget(const std::optional<ShownPart>& at, int display) {
  std::optional<ShownPart> before;
  int beforeDisplay = 0;
  {
    std::lock_guard g(mu_);
    if (target_ == at && (!at || targetDisplay_ == display)) return;
    before = std::exchange(target_, at);
    beforeDisplay = std::exchange(targetDisplay_, display);
  }
  if (!tellCore) return;
  if (before && beforeDisplay != display) tellCore(beforeDisplay, std::nullopt);
  tellCore(display, at);
}

void FrameScaler::arrive(int display, const CoreBridge::RgbaFrame& f) {
  std::optional<ShownPart> at;
  QImage spare;
  {
    std::lock_guard g(mu_);
    at = target_;
    spare = std::exchange(spare_, QImage());
    slots_.erase(display);  // whatever was there belongs to an older frame
  }
  auto decoded = decodeRgbaFrame(f);
  if (!decoded.ok()) return;  // the GUI thread's own decode tells why
  Slot slot{f.data, f.len, f.width, f.height, f.stride,
            {std::move(decoded).value(), std::nullopt, QImage(), framePartOf(f)}};
  // A frame the core scaled is shown as it is, and a whole one shown
  // unscaled is copied as it is by the paint.
  if (!slot.work.part && at && at->source == slot.work.frame.size() && at->whole != at->source) {
    auto picture = scaleShownPart(slot.work.frame, *at, &spare);
    if (picture.ok()) {
      slot.work.at = at;
      slot.work.picture = std::move(picture).value();
    }
  }
  std::lock_guard g(mu_);
  if (spare_.isNull()) spare_ = std::move(spare);
  slots_[display] = std::move(slot);
}

std::optional<FrameScaler::Arrived> FrameScaler::take(int display, const CoreBridge::RgbaFrame& f) {
  std::lock_guard g(mu_);
  auto it = slots_.find(display);
  if (it == slots_.end()) return std::nullopt;
  Slot slot = std::move(it->second);
  slots_.erase(it);
  // The same bytes of the same shape: the frame parked now (the slot takes
  // no other until this one is acknowledged).
  if (slot.data != f.data || slot.len != f.len || slot.width != f.width || slot.height != f.height ||
      slot.stride != f.stride)
    return std::nullopt;
  return std::move(slot.work);
}

void FrameScaler::recycle(QImage picture) {
  std::lock_guard g(mu_);
  spare_ = std::move(picture);
}

}  // namespace veltrano::ui
