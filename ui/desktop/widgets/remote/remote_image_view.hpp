// The remote screen of one session page: the image surface (the last RGBA
// frame through ImagePainter, or one pixel-buffer texture per shown display)
// placed by the canvas model, the scroll bars of the scroll layout, the
// painted remote cursor above it, and the mouse cursor over the image.
// The surface reports pointer enter, leave and press and its keyboard focus
// to the page; input regions are installed on `imageSurface()` as event
// filters (installInputRegion). The view holds no protocol logic.
// Threading: GUI thread only.
#pragma once

#include <QPointer>
#include <QRect>
#include <QRegion>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/models/frame_scaler.hpp"
#include "ui/models/image_model.hpp"

class QScrollBar;

namespace veltrano::ui {

class UiEngine;
class FFI;
class FfiModel;
class ImageModel;
class TextureModel;
class CursorModel;
class CanvasModel;
class CustomCursorRegistry;
struct CursorData;

struct RemoteViewModels {
  UiEngine& engine;
  FFI& ffi;
  FfiModel& ffiModel;
  ImageModel& image;
  TextureModel& textures;
  CursorModel& cursor;
  CanvasModel& canvas;
  CustomCursorRegistry& cursors;
};

// The widget the input regions wrap: it paints what the view tells it.
class RemoteImageSurface final : public QWidget {
  Q_OBJECT
 public:
  explicit RemoteImageSurface(QWidget* parent);
  std::function<void()> onEnter, onLeave, onPointerDown;
  std::function<void(bool focused)> onFocus;
  // Paints the surface's region (the paint event's).
  std::function<void(QPainter&, const QRegion&)> paintBody;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void focusInEvent(QFocusEvent*) override;
  void focusOutEvent(QFocusEvent*) override;
};

class RemoteImageView final : public QWidget {
  Q_OBJECT
 public:
  RemoteImageView(RemoteViewModels models, QWidget* parent = nullptr);
  ~RemoteImageView() override;

  RemoteImageSurface* imageSurface() const { return surface_; }
  QScrollBar* horizontalBar() const { return hbar_; }
  QScrollBar* verticalBar() const { return vbar_; }
  // Input regions of later parts: event filters on the surface, kept for its life.
  void installInputRegion(QObject* filter);

  // The flags the page owns.
  void setCursorOverImage(bool over);
  bool cursorOverImage() const { return over_; }
  void setShowRemoteCursor(bool show);
  bool showsRemoteCursor() const { return showRemoteCursor_; }
  bool textureRender() const;
  // A camera picture: painted at the canvas scale, with no display-scale
  // tracking (a camera has no Linux display scale to take out).
  void setViewCamera(bool camera) { camera_ = camera; }
  // The painting scale of the RGBA frame (a Linux peer's display scale taken out).
  double paintScale() const;
  // Where the picture's top-left pixel is painted, in this view's coordinates:
  // the pointer is mapped back from the same origin and scale.
  QPointF imageOrigin() const;
  // Where the painted cursor is, in view coordinates (empty: not painted).
  QRect cursorRect() const { return cursorRect_; }
  // Re-places the surface and the bars from the canvas model and repaints.
  void relayout();
  // The chosen mouse cursor over the image (nullopt: the widget below decides).
  void updateMouseCursor();
  // The scale of the native cursor over the image.
  double desktopCursorScale() const;
  // A Linux peer showing all displays: the scale of the display under the
  // pointer (at least 1), which the cursor scale takes out.
  double currentDisplayScale() const { return currentDisplayScale_; }

  // The size and device pixel ratio changed (after the layout settled).
  std::function<void(QSize)> onViewSize;
  // The parts of this view (its coordinates) that opaque widgets over it
  // hide, such as the toolbar: a new frame's repaint leaves them out.
  std::function<QRegion()> hiddenAbove;

 protected:
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  // A new frame: laid out again only when it changes what the layout reads.
  void onFrame();
  struct FrameShape {
    bool image = false, textures = false;
    QSize size;
    bool operator==(const FrameShape&) const = default;
  };
  FrameShape frameShape() const;
  void paintSurface(QPainter& p, const QRegion& region);
  // The frame as ImagePainter places it, and the part of it scaled for the
  // window (none when the paint is a plain copy).
  ImagePainter framePainter(double s) const;
  std::optional<ShownPart> shownPart(const ImagePainter& painter) const;
  void paintCursor(QPainter& p);
  void paintTextures(QPainter& p, QPointF offset, QSizeF box);
  struct TextureTarget {
    int control;
    QRectF rect;
    double displayScale;
  };
  std::vector<TextureTarget> textureTargets(QPointF offset) const;
  QPointF textureOffset() const;
  void trackCursorDisplay(QPointF pos);
  double cursorScaleForDisplay(double v) const;
  // Each bar shows while the picture scrolls along it, while the pointer is
  // on it or where it lies, and goes a moment after that.
  struct BarState {
    bool shown = false, hovered = false, over = false;
    quint64 hideTimer = 0;
  };
  BarState& barState(const QObject* bar);
  void revealBar(QScrollBar* bar);
  void barIdle(QScrollBar* bar);
  void revealBarsNear(QPointF viewPos);
  void showBars();

  RemoteViewModels m_;
  RemoteImageSurface* surface_ = nullptr;
  QWidget* cursorLayer_ = nullptr;
  QScrollBar* hbar_ = nullptr;
  QScrollBar* vbar_ = nullptr;
  bool over_ = false, showRemoteCursor_ = false, scrollLayout_ = false, camera_ = false;
  bool sizeUpdateScheduled_ = false;
  BarState hBar_, vBar_;
  QSize lastSize_;
  double lastRatio_ = 0;
  QRect cursorRect_;
  FrameShape laidOut_;
  // This view's copies of the built-in shapes (their scaled rasters change).
  std::unique_ptr<CursorData> ring_, forbidden_;
  QPointF paintOrigin_;
  double currentDisplayScale_ = 1.0;
};

}  // namespace veltrano::ui
