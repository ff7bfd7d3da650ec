#include "ui/models/image_model.hpp"

#include <QDebug>
#include <QPainter>
#include <QUuid>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "ui/common/ui_engine.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"

namespace veltrano::ui {

Result<QImage> decodeRgbaFrame(const CoreBridge::RgbaFrame& f, QImage* reuse) {
  if (f.data == nullptr) return make_error("no frame bytes");
  if (f.width == 0 || f.height == 0 || f.width > kMaxFrameSide || f.height > kMaxFrameSide)
    return make_error("frame size " + std::to_string(f.width) + "x" + std::to_string(f.height) +
                                  " outside 1.." + std::to_string(kMaxFrameSide));
  const std::uint64_t row = 4ull * f.width;
  const std::uint64_t need = std::uint64_t{f.stride} * (f.height - 1ull) + row;
  if (f.stride < row || need > f.len)
    return make_error("frame stride " + std::to_string(f.stride) + " and height " +
                                  std::to_string(f.height) + " need " + std::to_string(need) + " bytes, the frame has " +
                                  std::to_string(f.len));
  const int w = static_cast<int>(f.width), h = static_cast<int>(f.height);
  static_assert(std::endian::native == std::endian::little);
  const bool bgra = f.order == CoreBridge::RgbaFrame::Order::Bgra;
  if (bgra && f.hold && f.stride % 4 == 0 && reinterpret_cast<std::uintptr_t>(f.data) % 4 == 0) {
    // Blue, green, red, alpha bytes are RGB32's words as the backing store
    // takes them: shown straight from the core's buffer while the hold lives.
    auto* keep = new std::shared_ptr<const void>(f.hold);
    return QImage(
        f.data, w, h, static_cast<qsizetype>(f.stride), QImage::Format_RGB32,
        [](void* k) { delete static_cast<std::shared_ptr<const void>*>(k); }, keep);
  }
  // A fresh 8 MiB image a frame costs more in page faults than the copy
  // itself, and a second one pushes the paint's source out of the cache: the
  // shown image is written over when nobody else holds it.
  QImage copy;
  if (reuse != nullptr && reuse->width() == w && reuse->height() == h && reuse->format() == QImage::Format_RGB32 &&
      reuse->isDetached())
    copy = std::exchange(*reuse, QImage());
  else
    copy = QImage(w, h, QImage::Format_RGB32);
  if (copy.isNull()) return make_error("out of memory for a frame copy");
  uchar* bits = copy.bits();
  const auto line = static_cast<std::uint64_t>(copy.bytesPerLine());
  if (bgra) {  // without a hold the bytes go with the acknowledgement
    for (int y = 0; y < h; ++y)
      std::memcpy(bits + line * static_cast<std::uint64_t>(y), f.data + std::uint64_t{f.stride} * static_cast<std::uint64_t>(y),
                  row);
    return copy;
  }
  // Red, green, blue, alpha 255 bytes (libyuv "ABGR"): the one copy swaps
  // them into RGB32 words.
  // Four pixels a step in vector registers: the build's optimiser leaves a
  // pixel-at-a-time loop scalar, at about half the speed.
  using Quad = std::uint32_t __attribute__((vector_size(16)));
  for (int y = 0; y < h; ++y) {
    const std::uint8_t* src = f.data + std::uint64_t{f.stride} * static_cast<std::uint64_t>(y);
    uchar* dst = bits + line * static_cast<std::uint64_t>(y);
    int x = 0;
    for (; x + 4 <= w; x += 4) {
      Quad v;
      std::memcpy(&v, src + 4 * x, sizeof v);
      const Quad out = (v & 0x0000ff00u) | ((v & 0xffu) << 16) | ((v >> 16) & 0xffu) | 0xff000000u;
      std::memcpy(dst + 4 * x, &out, sizeof out);
    }
    for (; x < w; ++x) {
      std::uint32_t v;
      std::memcpy(&v, src + 4 * x, 4);
      const std::uint32_t out = (v & 0x0000ff00u) | ((v & 0xffu) << 16) | ((v >> 16) & 0xffu) | 0xff000000u;
      std::memcpy(dst + 4 * x, &out, 4);
    }
  }
  return copy;
}

ImageModel::ImageModel(UiEngine& engine, FFI& ffi, FfiModel& model) : engine_(engine), ffi_(ffi), model_(model) {}

void ImageModel::onFrame(int display) {
  auto& core = engine_.core();
  const QByteArray sid = ffi_.sessionIdBytes();
  const QByteArray text = QUuid::fromRfc4122(sid).toString(QUuid::WithoutBraces).toUtf8();
  if (display < 0) {
    core.session_next_rgba(sid, display);
    return;
  }
  const auto frame = core.rgbaFrame(text, static_cast<std::size_t>(display));
  if (!frame || frame->data == nullptr) {
    core.session_next_rgba(sid, display);
    return;
  }
  onFirstFrame();
  onRgba(display, *frame);
}

void ImageModel::onRgba(int display, const CoreBridge::RgbaFrame& frame) {
  // The frame as its arrival read and scaled it, off this thread; else read
  // here. Only a shown image is written over: one waiting for the view's
  // preparation is the first of its session and is never at hand here.
  auto arrived = ffi_.frameScaler().take(display, frame);
  const std::optional<FramePart> part = arrived ? arrived->part : framePartOf(frame);
  auto decoded = arrived ? Result<QImage>(std::move(arrived->frame))
                         : decodeRgbaFrame(frame, image_ && !preparing_ ? &*image_ : nullptr);
  // Past the acknowledgement only the image's hold keeps the bytes.
  engine_.core().session_next_rgba(ffi_.sessionIdBytes(), display);
  if (!decoded.ok()) {
    qWarning().noquote() << "onRgba error: " + QString::fromStdString(decoded.error());
    return;
  }
  if (arrived && arrived->at && !arrived->picture.isNull()) {
    if (scaled_) ffi_.frameScaler().recycle(std::move(scaled_->picture));
    scaled_ = Scaled{decoded.value().cacheKey(), *arrived->at, std::move(arrived->picture)};
  }
  const QString peer = ffi_.id();
  update(std::move(decoded).value(), [this, peer] { return ffi_.id() == peer; }, part);
}

void ImageModel::update(std::optional<QImage> image, const std::function<bool()>& isCurrentSession,
                        std::optional<FramePart> part) {
  if (image && isCurrentSession && !isCurrentSession()) return;
  if (!image) part.reset();
  if (!image_ && image && prepareFirstImage) {
    pending_ = std::move(image);
    pendingPart_ = part;
    if (preparing_) return;
    preparing_ = true;
    std::weak_ptr<bool> alive = alive_;
    prepareFirstImage([this, alive, isCurrentSession] {
      if (alive.expired() || !preparing_) return;
      preparing_ = false;
      if (!pending_ || (isCurrentSession && !isCurrentSession())) {
        pending_.reset();
        pendingPart_.reset();
        return;
      }
      image_ = std::move(pending_);
      imagePart_ = pendingPart_;
      pending_.reset();
      pendingPart_.reset();
      emit changed();
    });
    return;
  }
  if (preparing_ && image) {
    pending_ = std::move(image);
    pendingPart_ = part;
    return;
  }
  preparing_ = false;
  pending_.reset();
  pendingPart_.reset();
  image_ = std::move(image);
  imagePart_ = part;
  if (image_) emit changed();
}

const QImage* ImageModel::scaledPicture(const ShownPart& at) {
  if (!image_) return nullptr;
  if (imagePart_) return imagePart_->fits(at) ? &*image_ : nullptr;
  // Shown unscaled: the painter copies the whole picture's share itself.
  if (at.whole == at.source) return nullptr;
  const qint64 key = image_->cacheKey();
  if (scaled_ && scaled_->frame == key && scaled_->at == at) return &scaled_->picture;
  // Another part than the arrival scaled for (or none): scaled here, once.
  QImage reuse = scaled_ ? std::move(scaled_->picture) : QImage();
  scaled_.reset();
  auto picture = scaleShownPart(*image_, at, &reuse);
  if (!picture.ok()) return nullptr;
  scaled_ = Scaled{key, at, std::move(picture).value()};
  return &scaled_->picture;
}

void ImageModel::prepareForTexture() {
  if (texturePrepared_ || preparing_ || !prepareFirstImage) return;
  texturePrepared_ = true;
  prepareFirstImage([] {});
}

void ImageModel::setUseTextureRender(bool on) {
  useTextureRender_ = on;
  emit changed();
}

void ImageModel::updateUserTextureRender() {
  const bool on = engine_.core().main_get_use_texture_render();
  if (on == useTextureRender_) return;
  useTextureRender_ = on;
  emit changed();
}

void ImageModel::onFirstFrame() {
  const bool waiting = model_.waitForFirstImage;
  model_.onFirstFrame();
  if (!waiting) return;
  const QString peer = ffi_.id();
  const auto callbacks = firstImage_;  // a callback may add another
  for (const auto& cb : callbacks) cb(peer);
  emit model_.changed();
}

ImagePainter::Filter ImagePainter::filterFor(double scale) {
  if (scale > 10) return Filter::High;
  if (std::abs(scale - 1) > 0.001) return Filter::Medium;
  return Filter::None;
}

QRect ImagePainter::covered() const {
  if (image == nullptr || image->isNull() || !std::isfinite(x) || !std::isfinite(y) || !(scale > 0)) return {};
  double l = std::trunc(x) * scale, t = std::trunc(y) * scale;
  const QSize whole = size();
  double r = l + whole.width() * scale, b = t + whole.height() * scale;
  if (part && !part->whole.isEmpty()) {
    // A part covers only where it lies: the rest of a scrolled or zoomed
    // view is bare until its own part comes, not what the view showed there.
    const double fx = scale * part->source.width() / part->whole.width();
    const double fy = scale * part->source.height() / part->whole.height();
    l += part->part.x() * fx;
    t += part->part.y() * fy;
    r = l + part->part.width() * fx;
    b = t + part->part.height() * fy;
  }
  constexpr double kLimit = 1 << 30;
  if (std::abs(l) > kLimit || std::abs(t) > kLimit || std::abs(r) > kLimit || std::abs(b) > kLimit) return {};
  const QRect inner(QPoint(static_cast<int>(std::ceil(l)), static_cast<int>(std::ceil(t))),
                    QPoint(static_cast<int>(std::floor(r)) - 1, static_cast<int>(std::floor(b)) - 1));
  return inner.isValid() ? inner : QRect();
}

void ImagePainter::paint(QPainter& p) const {
  if (image == nullptr || image->isNull() || std::isnan(x) || std::isnan(y)) return;
  p.save();
  p.scale(scale, scale);
  p.setRenderHint(QPainter::SmoothPixmapTransform, filterFor(scale) != Filter::None);
  if (part && !part->whole.isEmpty()) {
    // A part the core scaled for another view of the picture (the view
    // changed on its way): stretched over where it lies, until the next frame.
    const double fx = static_cast<double>(part->source.width()) / part->whole.width();
    const double fy = static_cast<double>(part->source.height()) / part->whole.height();
    const QRectF at(std::trunc(x) + part->part.x() * fx, std::trunc(y) + part->part.y() * fy, part->part.width() * fx,
                    part->part.height() * fy);
    p.drawImage(at, *image);
  } else {
    p.drawImage(QPointF(std::trunc(x), std::trunc(y)), *image);
  }
  p.restore();
}

QSize ImagePainter::size() const {
  if (image == nullptr) return {};
  return part ? part->source : image->size();
}

}  // namespace veltrano::ui
