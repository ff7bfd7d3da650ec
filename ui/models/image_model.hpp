// The frames of one session window: ImageModel holds the last frame as an
// RGB32 QImage (over the core's BGRA buffer while the frame's hold lives, the
// frame acknowledged at once) and the use-texture-render flag;
// ImagePainter draws an image at a canvas offset and scale.
// Lifecycle: one per session page, dropped with it. Threading: GUI thread.
#pragma once

#include <QImage>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/common/result.hpp"
#include "ui/common/core_bridge.hpp"
#include "ui/models/frame_scaler.hpp"

class QPainter;

namespace veltrano::ui {

class UiEngine;
class FFI;
class FfiModel;

// A side above this is never decoded (the core's own picture cap).
inline constexpr std::uint32_t kMaxFrameSide = 16384;

// The frame as an RGB32 QImage: over the frame's own bytes when they are
// BGRA under a hold (the image keeps the hold), else a copy of its own,
// taking over the pixels of `reuse` when that is of the same size and held
// by nobody else, which leaves it null; an error, `reuse` untouched, when the
// frame's width, height or stride do not fit its length.
Result<QImage> decodeRgbaFrame(const CoreBridge::RgbaFrame& frame, QImage* reuse = nullptr);

class ImageModel : public QObject {
  Q_OBJECT
 public:
  ImageModel(UiEngine& engine, FFI& ffi, FfiModel& model);

  // One frame notice of a display whose slot is not empty: reads the
  // accessor, runs the first-frame handling, decodes, acknowledges.
  void onFrame(int display);
  // Decodes the parked frame and shows it; every outcome acknowledges it.
  void onRgba(int display, const CoreBridge::RgbaFrame& frame);
  // Shows a new image (none releases the shown one). The first image of the
  // session runs `prepareFirstImage` before it is shown.
  // `part`: the image is that part of the peer's picture, scaled by the core.
  void update(std::optional<QImage> image, const std::function<bool()>& isCurrentSession = {},
              std::optional<FramePart> part = std::nullopt);
  void disposeImage() {
    image_.reset();
    pending_.reset();
    imagePart_.reset();
    pendingPart_.reset();
    scaled_.reset();
    preparing_ = false;
  }
  const QImage* image() const { return image_ ? &*image_ : nullptr; }
  // The part of the peer's picture the image is; none: all of it.
  const std::optional<FramePart>& imagePart() const { return imagePart_; }
  // The shown image's part scaled for the view: made as the frame arrived,
  // or by the view when it shows another part than that (a resize, a zoom).
  struct Scaled {
    qint64 frame = 0;  // the image's cacheKey
    ShownPart at;
    QImage picture;
  };
  // The picture of the shown image at `at`, made now when there is none; the
  // image itself when the core made it for `at`, none when it made it for
  // another part.
  const QImage* scaledPicture(const ShownPart& at);

  bool useTextureRender() const { return useTextureRender_; }
  void setUseTextureRender(bool on);
  void updateUserTextureRender();

  void addCallbackOnFirstImage(std::function<void(const QString& peerId)> cb) { firstImage_.push_back(std::move(cb)); }
  // The FFI's first-frame step: closes the waiting dialog and runs the callbacks once per wait.
  void onFirstFrame();
  // The texture road's first picture prepares the view as the first image does.
  void prepareForTexture();

  // The view preparation of the first image (canvas styles, cursor
  // placement); it calls `done` once the core has answered. Frames that
  // arrive meanwhile replace the image waiting to be shown.
  std::function<void(std::function<void()> done)> prepareFirstImage;

 signals:
  void changed();

 private:
  UiEngine& engine_;
  FFI& ffi_;
  FfiModel& model_;
  std::optional<QImage> image_, pending_;
  std::optional<FramePart> imagePart_, pendingPart_;
  std::optional<Scaled> scaled_;
  bool preparing_ = false, texturePrepared_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool useTextureRender_ = false;
  std::vector<std::function<void(const QString&)>> firstImage_;
};

// Draws `image` with its top-left at (x, y) (whole units) of a canvas scaled
// by `scale`: unfiltered within 0.001 of 1, smooth otherwise.
struct ImagePainter {
  const QImage* image = nullptr;
  double x = 0, y = 0, scale = 1;
  // The image is this part of the picture: drawn where that part lies.
  std::optional<FramePart> part;
  // The picture's size: the image's, or that of the picture it is part of.
  QSize size() const;
  enum class Filter { None, Medium, High };
  static Filter filterFor(double scale);
  // The pixels the image covers wholly in the painter's units; empty when it
  // draws nothing.
  QRect covered() const;
  void paint(QPainter& p) const;
};

}  // namespace veltrano::ui
