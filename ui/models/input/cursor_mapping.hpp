// The mapping between positions in the picture view and remote pixels: the
// canvas placement (offset, scale, scroll), the snapping onto the remote
// area's edges, and the cursor model's view of what part of the remote
// screen is visible. Pure functions; any thread.
#pragma once

#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <optional>

namespace veltrano::ui {

struct CanvasMapping {
  double x = 0, y = 0, scale = 1.0, scrollX = 0, scrollY = 0;
  bool scrollAuto = true;
  QSizeF size;  // the picture area
};

// A view position (already without the canvas margins) in remote pixels of the shown area.
QPointF mapViewToRemote(const CanvasMapping& c, const QRectF& remote, QPointF p);
// Onto the nearest edge of the area, for a pointer that leaves the picture.
QPointF nearestEdge(const QRectF& remote, QPointF p);
// The point within the area: 5 px beyond an edge snaps onto it; the local
// desktop drops a mouse point further out, except a left-button release.
std::optional<QPointF> getPointInRemoteRect(bool localDesktop, const QString& platform, const QString& kind,
                                            const QString& type, const QRectF& remote, int buttons, double x,
                                            double y);

// The cursor model's canvas: offset, scale and size, and the shown display's origin.
struct CursorCanvas {
  QPointF offset;
  double scale = 1.0;
  QSizeF size;
  QPointF origin;
  double adjustY = 0;
};
QRectF visibleRemoteRect(const CursorCanvas& c);
QPointF localToRemote(const CursorCanvas& c, QPointF local);
// The remote point of a local one when it is visible (and within the display, bounds included).
std::optional<QPointF> remotePosInRect(const CursorCanvas& c, QPointF local, std::optional<QRectF> display);

}  // namespace veltrano::ui
