// Where a popup menu or a sub-menu panel goes inside its overlay: it opens
// from the anchor in reading direction and downwards, a sub-menu flips to the
// left of its item when it would cross the right edge, and the menu is then
// pushed inside the overlay less its system insets (no further margin).
// A pure function, so the placement is tested by table.
#pragma once

#include <QMarginsF>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <optional>

namespace veltrano::ui {

struct PopupLayoutInput {
  QSizeF overlay;
  // The anchor as distances from the overlay's left, top, right and bottom edges.
  QMarginsF position;
  QSizeF menu;
  std::optional<QRectF> parentRect;  // the item that opened a sub-menu
  QMarginsF insets;
  bool rightToLeft = false;
  // The part of the overlay the menu must stay in (the part on the screen);
  // unset: the whole overlay.
  std::optional<QRectF> screen;
};

QPointF popupMenuPosition(const PopupLayoutInput& in);

// The relative anchor of a rectangle in an overlay of that size.
QMarginsF relativeAnchor(const QRectF& anchor, QSizeF overlay);
// A sub-menu panel: anchored at its item moved right by the item's width.
PopupLayoutInput subMenuLayout(const QRectF& item, QSizeF menu, QSizeF overlay, QMarginsF insets = {},
                               std::optional<QRectF> screen = {});

}  // namespace veltrano::ui
