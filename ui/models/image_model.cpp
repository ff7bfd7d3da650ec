#include "ui/models/image_model.hpp"

#include <QDebug>
#include <QPainter>
#include <QUuid>
#include <cmath>

#include "ui/common/ui_engine.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"

namespace veltrano::ui {

kmr_common::Result<QImage> decodeRgbaFrame(const CoreBridge::RgbaFrame& f) {
  if (f.data == nullptr) return kmr_common::make_error("no frame bytes");
  if (f.width == 0 || f.height == 0 || f.width > kMaxFrameSide || f.height > kMaxFrameSide)
    return kmr_common::make_error("frame size " + std::to_string(f.width) + "x" + std::to_string(f.height) +
                                  " outside 1.." + std::to_string(kMaxFrameSide));
  const std::uint64_t row = 4ull * f.width;
  const std::uint64_t need = std::uint64_t{f.stride} * (f.height - 1ull) + row;
  if (f.stride < row || need > f.len)
    return kmr_common::make_error("frame stride " + std::to_string(f.stride) + " and height " +
                                  std::to_string(f.height) + " need " + std::to_string(need) + " bytes, the frame has " +
                                  std::to_string(f.len));
  // The core's slot holds red, green, blue, alpha 255 bytes (libyuv "ABGR");
  // the one copy swaps them into RGB32, which paints without a conversion.
  const QImage wrapped(f.data, static_cast<int>(f.width), static_cast<int>(f.height),
                       static_cast<qsizetype>(f.stride), QImage::Format_RGBX8888);
  QImage copy = wrapped.convertToFormat(QImage::Format_RGB32);
  if (copy.isNull()) return kmr_common::make_error("out of memory for a frame copy");
  return copy;
}

ImageModel::ImageModel(UiEngine& engine, FFI& ffi, FfiModel& model) : engine_(engine), ffi_(ffi), model_(model) {}

void ImageModel::onFrame(int display) {
  auto& core = engine_.core();
  const QByteArray sid = ffi_.sessionIdBytes();
  const QByteArray text = QUuid::fromRfc4122(sid).toString(QUuid::WithoutBraces).toUtf8();
  if (display < 0) {
    core.callSync(QStringLiteral("session_next_rgba"), {sid, display});
    return;
  }
  const auto frame = core.rgbaFrame(text, static_cast<std::size_t>(display));
  if (!frame || frame->data == nullptr) {
    core.callSync(QStringLiteral("session_next_rgba"), {sid, display});
    return;
  }
  onFirstFrame();
  onRgba(display, *frame);
}

void ImageModel::onRgba(int display, const CoreBridge::RgbaFrame& frame) {
  auto decoded = decodeRgbaFrame(frame);
  // The bytes are not touched after the acknowledgement.
  engine_.core().callSync(QStringLiteral("session_next_rgba"), {ffi_.sessionIdBytes(), display});
  if (!decoded.ok()) {
    qWarning().noquote() << "onRgba error: " + QString::fromStdString(decoded.error());
    return;
  }
  const QString peer = ffi_.id();
  update(std::move(decoded).value(), [this, peer] { return ffi_.id() == peer; });
}

void ImageModel::update(std::optional<QImage> image, const std::function<bool()>& isCurrentSession) {
  if (image && isCurrentSession && !isCurrentSession()) return;
  if (!image_ && image && prepareFirstImage) {
    pending_ = std::move(image);
    if (preparing_) return;
    preparing_ = true;
    std::weak_ptr<bool> alive = alive_;
    prepareFirstImage([this, alive, isCurrentSession] {
      if (alive.expired() || !preparing_) return;
      preparing_ = false;
      if (!pending_ || (isCurrentSession && !isCurrentSession())) {
        pending_.reset();
        return;
      }
      image_ = std::move(pending_);
      pending_.reset();
      emit changed();
    });
    return;
  }
  if (preparing_ && image) {
    pending_ = std::move(image);
    return;
  }
  preparing_ = false;
  pending_.reset();
  image_ = std::move(image);
  if (image_) emit changed();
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
  const bool on = engine_.core().callSync(QStringLiteral("main_get_use_texture_render"), {}).toBool();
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

void ImagePainter::paint(QPainter& p) const {
  if (image == nullptr || image->isNull() || std::isnan(x) || std::isnan(y)) return;
  p.save();
  p.scale(scale, scale);
  p.setRenderHint(QPainter::SmoothPixmapTransform, filterFor(scale) != Filter::None);
  p.drawImage(QPointF(std::trunc(x), std::trunc(y)), *image);
  p.restore();
}

}  // namespace veltrano::ui
