/*
 * Converts between positions in the picture view and remote pixels, in two families that share no
 * state. mapViewToRemote(), nearestEdge() and getPointInRemoteRect() work on a given remote
 * rectangle and can be chained: map a point, then fit it to the area. The CursorCanvas functions
 * build on each other, as remotePosInRect() converts with localToRemote() and tests the result
 * against visibleRemoteRect(). A scale of zero or less counts as 1 where a scale divides.
 */
#include "ui/models/input/cursor_mapping.hpp"

#include <algorithm>

namespace veltrano::ui {

QPointF mapViewToRemote(const CanvasMapping& c, const QRectF& remote, QPointF p) {
  const double s = c.scale > 0 ? c.scale : 1.0;
  double nx = 0, ny = 0;
  if (c.scrollAuto) {
    nx = p.x() - c.x;
    ny = p.y() - c.y;
  } else {
    // Scroll values are fractions of the scaled image. An axis with spare room is centred, so half
    // the spare width comes off: an image 960 wide in a 1000 px view has a margin of 20, and p.x =
    // 20 gives 0.
    const double iw = remote.width() * s, ih = remote.height() * s;
    nx = p.x() + iw * c.scrollX;
    if (c.size.width() > iw) nx -= (c.size.width() - iw) / 2;
    ny = p.y() + ih * c.scrollY;
    if (c.size.height() > ih) ny -= (c.size.height() - ih) / 2;
  }
  nx /= s;
  ny /= s;
  if (s < 1) {  // the last remote column and row stay reachable when shrunk
    // At scale 0.5 neighbouring view pixels are 2 remote pixels apart. In a 960 px view, 959 maps
    // to 1918, and 1 / 0.5 - 1 = 1 lifts it to 1919.
    if (c.size.width() - p.x() < 3) nx += 1 / s - 1;
    if (c.size.height() - p.y() < 3) ny += 1 / s - 1;
  }
  return {nx + remote.left(), ny + remote.top()};
}

QPointF nearestEdge(const QRectF& remote, QPointF p) {
  const double r = remote.right() - 1, b = remote.bottom() - 1;
  const double dl = std::abs(p.x() - remote.left()), dr = std::abs(r - p.x());
  const double dt = std::abs(p.y() - remote.top()), db = std::abs(b - p.y());
  double x = p.x(), y = p.y();
  // Strict comparisons move one axis at most; a point equally near to two edges, as on a corner's
  // diagonal, comes back unchanged.
  if (dl < dr && dl < dt && dl < db) x = remote.left();
  if (dr < dl && dr < dt && dr < db) x = r;
  if (dt < dl && dt < dr && dt < db) y = remote.top();
  if (db < dl && db < dr && db < dt) y = b;
  return {x, y};
}

std::optional<QPointF> getPointInRemoteRect(bool localDesktop, const QString& platform, const QString& kind,
                                            const QString& type, const QRectF& remote, int buttons, double x,
                                            double y) {
  const double minX = remote.left(), minY = remote.top();
  const bool windows = platform == "Windows";
  const double maxX = windows ? remote.right() : remote.right() - 1;
  const double maxY = windows ? remote.bottom() : remote.bottom() - 1;
  const auto snap = [](double v, double lo, double hi) {
    if (v >= lo - 5 && v < lo) return lo;
    if (v > hi && v <= hi + 5) return hi;
    return v;
  };
  // Snapping comes before the range tests, so a near miss counts as inside. With maxX = 1919, 1923
  // becomes 1919 while 1925 stays outside.
  x = snap(x, minX, maxX);
  y = snap(y, minY, maxY);
  const bool inX = x >= minX && x <= maxX, inY = y >= minY && y <= maxY;
  if (localDesktop) {
    if (kind == "mouse" && !(inX && inY) && !(type == "up" && buttons == 1)) return std::nullopt;
    return QPointF(x, y);
  }
  // Here one axis in range is enough and the other is clamped; only a point outside on both axes
  // is dropped.
  if (!inX && !inY) return std::nullopt;
  return QPointF(std::clamp(x, minX, maxX), std::clamp(y, minY, maxY));
}

QRectF visibleRemoteRect(const CursorCanvas& c) {
  const double k = c.scale > 0 ? c.scale : 1.0;
  return {c.origin.x() - c.offset.x() / k, c.origin.y() - c.offset.y() / k, c.size.width() / k, c.size.height() / k};
}

QPointF localToRemote(const CursorCanvas& c, QPointF p) {
  const double k = c.scale > 0 ? c.scale : 1.0;
  return {(p.x() - c.offset.x()) / k + c.origin.x(), (p.y() - c.offset.y() - c.adjustY) / k + c.origin.y()};
}

std::optional<QPointF> remotePosInRect(const CursorCanvas& c, QPointF local, std::optional<QRectF> display) {
  const QPointF p = localToRemote(c, local);
  const auto inside = [&p](const QRectF& r) {
    return p.x() >= r.left() && p.x() <= r.right() && p.y() >= r.top() && p.y() <= r.bottom();
  };
  if (!inside(visibleRemoteRect(c)) || (display && !inside(*display))) return std::nullopt;
  return p;
}

}  // namespace veltrano::ui
