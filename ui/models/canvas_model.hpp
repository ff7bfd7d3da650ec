// Where and how large the remote screen shows in a session window: the view
// style ("original", "adaptive", "custom"), the scale, the image's offset in
// the canvas, the scroll style and its fractions, edge scrolling (the
// system pointer is bumped back through the host's "bumpMouse"; without it a
// ticker scrolls), and the JSON snapshots other windows use to map pointers.
// Lifecycle: one per session page; `clear` at session close.
// Threading: GUI thread; the fallback ticker runs on the engine's clock.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "ui/common/ui_clock.hpp"

class QScrollBar;

namespace veltrano::ui {

class UiEngine;
class FFI;
class FfiModel;

struct ViewStyle {
  QString style;
  double width = 1080.0, height = 720.0;
  int displayWidth = 1080, displayHeight = 720;
  double scale() const;
  bool operator==(const ViewStyle& o) const;
};

enum class ScrollStyle { scrollbar, scrollauto, scrolledge };
QString scrollStyleName(ScrollStyle s);
// None for an unknown text.
std::optional<ScrollStyle> scrollStyleFromString(const QString& s);

enum class EdgeScrollState { inactive, armed, active };

// The stored "custom_scale_percent": 100 when missing or no number, clamped to 5..1000.
int parseCustomScalePercent(const std::optional<QString>& text);
int clampCustomScalePercent(int percent);
inline double percentToScale(int percent) { return percent / 100.0; }

struct CanvasCoords {
  double x = 0, y = 0, scale = 1, scrollX = 0, scrollY = 0;
  ScrollStyle scrollStyle = ScrollStyle::scrollauto;
  QSizeF size;
  QJsonObject toJson() const;
  static CanvasCoords fromJson(const QJsonObject& o);
};

struct RemoteWindowCoords {
  QRectF windowRect, remoteRect;
  CanvasCoords canvas;
  QPointF cursor;
  QPointF relativeOffset;  // not serialised
  QJsonObject toJson() const;
  static RemoteWindowCoords fromJson(const QJsonObject& o);
};

class CanvasModel : public QObject {
  Q_OBJECT
 public:
  CanvasModel(UiEngine& engine, FFI& ffi, FfiModel& model);

  double x() const { return x_; }
  double y() const { return y_; }
  double scale() const { return scale_; }
  QSizeF size() const { return size_; }
  const ViewStyle& viewStyle() const { return viewStyle_; }
  ScrollStyle scrollStyle() const { return scrollStyle_; }
  double scrollX() const { return scrollX_; }
  double scrollY() const { return scrollY_; }
  bool imageOverflow() const { return imageOverflow_; }
  EdgeScrollState edgeScrollState() const { return edgeState_; }
  bool cursorEmbedded() const;

  // The window's logical size and device pixel ratio; set by the page.
  std::function<QSizeF()> windowSize;
  std::function<double()> devicePixelRatio;
  // Run after a view-style update that asks for it: the page's input sends
  // the peer the point now under a resting pointer.
  std::function<void()> refreshPointer;

  // Reads the stored view style, custom scale, scroll style and edge
  // thickness from the core (asynchronous), applies them, then runs `done`.
  void readStyles(std::function<void()> done = {});
  // Reads the view style and custom percent anew, then applies them: what a
  // change of either in the toolbar needs, as the stored copy is stale then.
  void reloadViewStyle(bool refreshMousePos = true, std::function<void()> done = {});
  // The view style and custom percent as last read (none: not read yet).
  void setStoredViewStyle(std::optional<QString> style, std::optional<QString> customPercent);

  QSizeF getSize() const;
  int getDisplayWidth() const;
  int getDisplayHeight() const;
  void updateViewStyle(bool refreshMousePos = true);
  void applyScrollStyle(const QVariant& stored);
  void applyEdgeThickness(const QVariant& stored);
  void updateEdgeScrollEdgeThickness(int v);
  void resetOffset();
  void moveDesktopMouse(double x, double y);
  void activateLocalCursor();
  double getSessionCustomScale() const;

  // The scroll bars of the page's scroll layout (null: not attached).
  void attachScrollBars(QScrollBar* h, QScrollBar* v);
  void updateScrollPercent();
  void setScrollPercent(double x, double y);
  // With scroll bars in use on a picture at its own or a custom scale: the
  // fractions start at 0 and are read from the bars `delayMs` later, once
  // the layout that moved them has settled (their range changes tell no
  // one). `style` none: the stored view style.
  void tryUpdateScrollStyle(int delayMs, std::optional<QString> style = std::nullopt);

  void rearmEdgeScroll();
  void disableEdgeScroll();
  void cancelEdgeScroll();
  // The edge vector of a pointer at (x, y), clamped to the scroll extent.
  QPointF edgeScrollVector(double x, double y) const;
  void edgeScrollMouse(double x, double y);
  void performEdgeScroll(QPointF delta);
  bool bumpAvailable() const { return bumpAvailable_; }
  bool fallbackRunning() const { return ticker_.active(); }

  CanvasCoords coords() const;

 signals:
  void changed();

 private:
  void offsetFor(int dw, int dh);
  void tick();

  UiEngine& engine_;
  FFI& ffi_;
  FfiModel& model_;
  std::optional<QString> storedStyle_, storedPercent_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  double x_ = 0, y_ = 0, scale_ = 1, dpr_ = 1;
  QSizeF size_;
  double scrollX_ = 0, scrollY_ = 0;
  ScrollStyle scrollStyle_ = ScrollStyle::scrollauto;
  int thickness_ = 100;
  EdgeScrollState edgeState_ = EdgeScrollState::inactive;
  bool bumpAvailable_ = true;
  ViewStyle viewStyle_;
  bool imageOverflow_ = false;
  QScrollBar* h_ = nullptr;
  QScrollBar* v_ = nullptr;
  PeriodicTimer ticker_;
  QPointF fallbackVector_;
  qint64 lastTick_ = 0;
  bool firstTick_ = true;
};

}  // namespace veltrano::ui
