// The action bar over an Android peer's screen: back, home, recent and
// hide, on a translucent blue bar that is dragged anywhere on its face and
// keeps its position ("draggablePositionMobile") across sessions. Its size
// follows the canvas scale (twice it, at least 0.85).
// Lifecycle: a child of the page's overlay, made when the peer shows it.
// Threading: GUI thread only.
#pragma once

#include <QFrame>
#include <QPointF>
#include <functional>
#include <memory>

class QToolButton;

namespace veltrano::ui {

class UiEngine;
class DraggableKeyPosition;

inline constexpr int kMobileActionsWidth = 200;
inline constexpr int kMobileActionsHeight = 45;
inline constexpr const char* kMobilePositionKey = "draggablePositionMobile";

double mobileActionsScale(double canvasScale);

class DraggableMobileActions final : public QFrame {
  Q_OBJECT
 public:
  struct Actions {
    std::function<void()> back, home, recent, hide;
  };
  DraggableMobileActions(UiEngine& engine, Actions actions, QWidget* parent);
  ~DraggableMobileActions() override;
  // Sizes and places the bar for this canvas scale inside the parent.
  void place(double canvasScale);
  double scale() const { return scale_; }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  QToolButton* button(const char* name, const QString& glyph, std::function<void()> action);
  std::unique_ptr<DraggableKeyPosition> position_;
  Actions actions_;
  double scale_ = 1;
  QPointF dragFrom_;
  bool dragging_ = false;
};

}  // namespace veltrano::ui
