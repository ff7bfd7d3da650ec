// Window fitting of the display menu: the session window resized so the
// remote display shows pixel for pixel without scroll bars, kept centred and
// inside the screen's visible frame. The geometry is a pure function; the
// adjustor reaches the window, its screen and the full-screen switch
// through hooks (the multi-window facility's frame calls in the app).
// Threading: GUI thread only; the 700 ms wait runs on the engine's clock.
#pragma once

#include <QRectF>
#include <QSizeF>
#include <functional>
#include <optional>

#include "ui/common/ui_clock.hpp"

namespace veltrano::ui {

inline constexpr int kLeaveFullscreenWaitMs = 700;
inline constexpr double kMinFittedSide = 300;

struct AdjustInput {
  QRectF frame;  // the window's frame
  // The picture's own view: the frame around it already holds the window's
  // borders, its tab bar and the title bar.
  QSizeF view;
  bool forMenu = false;  // asked to offer the entry (not to fit)
  bool fullscreen = false;
  QSizeF display{1080, 720};  // the remote display's size
  double canvasScale = 1;
  std::optional<QRectF> screen;  // the effective screen frame
};

// The fitted frame, or none where fitting is not possible.
std::optional<QRectF> adjustedWindowFrame(const AdjustInput& in);

struct ScreenAdjustorHooks {
  std::function<std::optional<QRectF>()> windowFrame;  // none: the query failed
  std::function<bool(const QRectF&)> setWindowFrame;
  std::function<QSizeF()> viewSize;
  std::function<std::optional<QRectF>()> visibleScreenFrame;  // of the window's screen
  std::function<bool()> fullscreen, maximized;
  std::function<void()> leaveFullscreen;
  std::function<void()> markNotMaximized;
  // "getMacOSWorkAreaSize": the usable width and height, or none.
  std::function<std::optional<QSizeF>()> workArea;
  // The view style, the tab count of the window, the display and its scale.
  std::function<QString()> viewStyle;
  std::function<int()> remoteCount;
  std::function<QSizeF()> displaySize;
  std::function<double()> canvasScale;
};

class ScreenAdjustor {
 public:
  ScreenAdjustor(UiClock& clock, ScreenAdjustorHooks hooks) : clock_(clock), hooks_(std::move(hooks)) {}
  ~ScreenAdjustor();
  ScreenAdjustor(const ScreenAdjustor&) = delete;
  ScreenAdjustor& operator=(const ScreenAdjustor&) = delete;
  // Whether "Adjust Window" is offered.
  bool isWindowCanBeAdjusted();
  // Fits now; from full screen it leaves it first and waits 700 ms.
  void doAdjustWindow();

 private:
  std::optional<QRectF> frameFor(bool forMenu);
  void fit();
  UiClock& clock_;
  ScreenAdjustorHooks hooks_;
  UiClock::TimerId wait_ = 0;
};

}  // namespace veltrano::ui
