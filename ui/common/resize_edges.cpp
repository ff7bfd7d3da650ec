#include "ui/common/resize_edges.hpp"

#include <QChildEvent>
#include <QEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QWidget>
#include <cmath>

#include "ui/common/ui_engine.hpp"
#include "ui/common/window_controls.hpp"
#include "ui/common/state_global.hpp"

namespace veltrano::ui {

Qt::Edges resizeEdgesAt(QSize size, QPoint at, int margin) {
  if (margin <= 0 || at.x() < 0 || at.y() < 0 || at.x() >= size.width() || at.y() >= size.height()) return {};
  const bool nearLeft = at.x() < margin, nearRight = at.x() >= size.width() - margin;
  const bool nearTop = at.y() < margin, nearBottom = at.y() >= size.height() - margin;
  if (!nearLeft && !nearRight && !nearTop && !nearBottom) return {};
  // On an edge, the corner's stretch of it takes the other edge too.
  const int corner = std::max(margin, kResizeCornerLength);
  Qt::Edges edges;
  if (at.x() < (nearTop || nearBottom ? corner : margin)) edges |= Qt::LeftEdge;
  if (at.x() >= size.width() - (nearTop || nearBottom ? corner : margin)) edges |= Qt::RightEdge;
  if (at.y() < (nearLeft || nearRight ? corner : margin)) edges |= Qt::TopEdge;
  if (at.y() >= size.height() - (nearLeft || nearRight ? corner : margin)) edges |= Qt::BottomEdge;
  return edges;
}

Qt::CursorShape resizeCursor(Qt::Edges edges) {
  const bool l = edges & Qt::LeftEdge, r = edges & Qt::RightEdge, t = edges & Qt::TopEdge, b = edges & Qt::BottomEdge;
  if ((l && t) || (r && b)) return Qt::SizeFDiagCursor;
  if ((r && t) || (l && b)) return Qt::SizeBDiagCursor;
  if (l || r) return Qt::SizeHorCursor;
  if (t || b) return Qt::SizeVerCursor;
  return Qt::ArrowCursor;
}

namespace {

class ResizeEdges final : public QObject {
 public:
  ResizeEdges(UiEngine& engine, QWidget* window) : QObject(window), engine_(engine), window_(window) {
    window->setMouseTracking(true);
    StateGlobal& state = engine.stateGlobal();
    connect(&state, &StateGlobal::maximizedChanged, this, [this] { applyMargin(); });
    connect(&state, &StateGlobal::fullscreenChanged, this, [this] { applyMargin(); });
    applyMargin();
    for (QObject* child : window->children())
      if (child->isWidgetType()) child->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    // The content takes the window's cursor unless it has its own: entering
    // it from the margin ends the resize cursor.
    if (watched != window_) {
      if (event->type() == QEvent::Enter) window_->unsetCursor();
      return false;
    }
    switch (event->type()) {
      case QEvent::ChildAdded:
        if (QObject* child = static_cast<QChildEvent*>(event)->child(); child->isWidgetType())
          child->installEventFilter(this);
        return false;
      case QEvent::LayoutRequest: applyMargin(); return false;
      case QEvent::MouseMove: {
        const Qt::Edges e = edgesAt(static_cast<QMouseEvent*>(event)->position().toPoint());
        if (e) window_->setCursor(resizeCursor(e));
        else window_->unsetCursor();
        return false;
      }
      case QEvent::Leave: window_->unsetCursor(); return false;
      case QEvent::MouseButtonPress: {
        auto* m = static_cast<QMouseEvent*>(event);
        const Qt::Edges e = m->button() == Qt::LeftButton ? edgesAt(m->position().toPoint()) : Qt::Edges();
        if (!e) return false;
        windowControls(engine_).startResizing(e);
        return true;
      }
      default: return false;
    }
  }

 private:
  int margin() const { return static_cast<int>(std::lround(engine_.stateGlobal().resizeEdgeSize())); }
  Qt::Edges edgesAt(QPoint p) const {
    if (window_->minimumSize() == window_->maximumSize()) return {};  // a window of fixed size
    return resizeEdgesAt(window_->size(), p, margin());
  }
  void applyMargin() {
    const int m = margin();
    if (QLayout* l = window_->layout(); l != nullptr && l->contentsMargins() != QMargins(m, m, m, m))
      l->setContentsMargins(m, m, m, m);
  }
  UiEngine& engine_;
  QWidget* window_;
};

}  // namespace

void installResizeEdges(UiEngine& engine, QWidget* window) {
  if (window == nullptr || window->property("resizeEdges").toBool()) return;
  window->setProperty("resizeEdges", true);
  window->installEventFilter(new ResizeEdges(engine, window));
}

}  // namespace veltrano::ui
