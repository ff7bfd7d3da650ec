#include "ui/desktop/widgets/popup/popup_layout.hpp"

namespace veltrano::ui {

QPointF popupMenuPosition(const PopupLayoutInput& in) {
  const double w = in.menu.width(), h = in.menu.height();
  const QRectF screen = in.screen.value_or(QRectF(QPointF(0, 0), in.overlay));
  double y = in.position.top();
  double x = in.rightToLeft ? in.overlay.width() - in.position.right() - w : in.position.left();
  if (in.parentRect && x + w > screen.right() - in.insets.right()) x = in.parentRect->left() - w;
  if (x < screen.left() + in.insets.left()) {
    x = screen.left() + in.insets.left();
  } else if (x + w > screen.right() - in.insets.right()) {
    x = screen.right() - w - in.insets.right();
  }
  // The top edge is the screen's top plus its inset (the inset alone would
  // misplace a menu on a sub-screen that does not start at 0).
  if (y < screen.top() + in.insets.top()) {
    y = screen.top() + in.insets.top();
  } else if (y + h > screen.bottom() - in.insets.bottom()) {
    y = screen.bottom() - h - in.insets.bottom();
  }
  return {x, y};
}

QMarginsF relativeAnchor(const QRectF& a, QSizeF overlay) {
  return {a.left(), a.top(), overlay.width() - a.right(), overlay.height() - a.bottom()};
}

PopupLayoutInput subMenuLayout(const QRectF& item, QSizeF menu, QSizeF overlay, QMarginsF insets,
                               std::optional<QRectF> screen) {
  PopupLayoutInput in;
  in.overlay = overlay;
  in.position = relativeAnchor(item.translated(item.width(), 0), overlay);
  in.menu = menu;
  in.parentRect = item;
  in.insets = insets;
  in.screen = screen;
  return in;
}

}  // namespace veltrano::ui
