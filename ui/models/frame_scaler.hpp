// The remote picture at the scale the window shows it, made once per frame:
// ShownPart says which part of the scaled frame the window shows (device
// pixels). The core converts only that part, scaled in the decoded planes,
// once FrameScaler has told it the target; a frame it sends whole (a
// hardware picture, a target that changed on the way) is scaled here:
// scaleShownPart makes exactly that part in RGB32 (the backing store's
// format), and FrameScaler does it as each frame arrives, on the thread that
// delivers it, so that the GUI thread's paint is one copy of what is shown.
// Threading: any thread.
#pragma once

#include <QImage>
#include <QRect>
#include <QSize>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "ui/common/core_bridge.hpp"
#include "ui/common/result.hpp"

class QPainter;

namespace veltrano::ui {

// The frame of size `source` scaled to `whole` device pixels, of which the
// rectangle `part` (in the scaled frame's pixels) is shown with its top-left
// at `at` (device pixels of the painted widget).
struct ShownPart {
  QSize source, whole;
  QRect part;
  QPoint at;
  double ratio = 1;  // device pixels per widget unit
  bool operator==(const ShownPart&) const = default;
};

// Where a frame the core scaled belongs: the picture of `source` pixels
// scaled to `whole`, of which the frame is the rectangle `part`.
struct FramePart {
  QSize source, whole;
  QRect part;
  bool operator==(const FramePart&) const = default;
  bool fits(const ShownPart& at) const { return source == at.source && whole == at.whole && part == at.part; }
};
// The part a frame says it is; none for the whole picture, or for figures
// that do not describe the frame (a rectangle of another size, or outside).
std::optional<FramePart> framePartOf(const CoreBridge::RgbaFrame& frame);

// Where a frame of `source` pixels painted at `scale` with its top-left at
// `origin` (widget units, as ImagePainter places it) shows inside `visible`
// (widget units) at `ratio` device pixels per unit. Painted at one frame
// pixel a device pixel, the part is the view's share of the frame at its own
// size (the core then converts only that); none when nothing shows, when the
// frame is painted unfiltered at any other scale or ratio, or when the
// figures are unusable.
std::optional<ShownPart> shownPartFor(QSize source, double scale, QPointF origin, QRect visible, double ratio);

// The part of `frame` that `at` names, scaled with a bilinear filter that
// keeps flat colours exact (at one half it is the 2x2 mean), written into
// the pixels of `reuse` when they are of that size and held by nobody else.
Result<QImage> scaleShownPart(const QImage& frame, const ShownPart& at, QImage* reuse = nullptr);

// The scaled picture at its place: one copy into the painter's device.
void paintShownPart(QPainter& p, const QImage& picture, const ShownPart& at);

// The frames of one session on their way in: the view says where it shows
// the picture (setTarget), each frame's arrival (on the thread that delivers
// it, before the GUI thread hears of it) reads the parked frame and scales it
// there, and the GUI thread takes that work with the frame it reads.
// Thread-safe.
class FrameScaler {
 public:
  // The view's target for the frames of `display`; the core hears of each
  // change (tellCore), so that it converts only that part at that size.
  void setTarget(const std::optional<ShownPart>& at, int display = 0);
  // Set once, before the first target; called on the thread that sets it.
  std::function<void(int display, const std::optional<ShownPart>& at)> tellCore;
  // The parked frame of `display`, read and scaled for the target.
  void arrive(int display, const CoreBridge::RgbaFrame& frame);
  struct Arrived {
    QImage frame;  // as decodeRgbaFrame gives it
    std::optional<ShownPart> at;
    QImage picture;  // the part `at` names, scaled; null without a target
    std::optional<FramePart> part;  // the frame is this part, scaled by the core
  };
  // The arrival's work for this very frame (the one parked now), once.
  std::optional<Arrived> take(int display, const CoreBridge::RgbaFrame& frame);
  // A scaled picture no longer shown: a later arrival writes over it.
  void recycle(QImage picture);

 private:
  struct Slot {
    const std::uint8_t* data = nullptr;
    std::size_t len = 0;
    std::uint32_t width = 0, height = 0, stride = 0;
    Arrived work;
  };
  std::mutex mu_;
  std::optional<ShownPart> target_;
  int targetDisplay_ = 0;
  std::map<int, Slot> slots_;
  QImage spare_;
};

}  // namespace veltrano::ui
