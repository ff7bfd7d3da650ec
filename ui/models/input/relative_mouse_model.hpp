// Relative mouse mode (pointer lock): while on, the pointer is held inside
// the picture and motion goes to the peer as "move_relative" deltas. Motion
// comes from the host's native lock (raw deltas through "onMouseDelta") or,
// without it, from pointer positions with the system pointer recentred near
// the edges. Deltas are summed with their fractions kept, clamped per
// message, and flushed at most every 16 ms.
//
// Owned by the session's InputModel, which gives it the callbacks below.
// One model per process holds the native lock. Timers run on the engine's
// UiClock. Threading: GUI thread only.
#pragma once

#include <QJsonObject>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "ui/common/ui_clock.hpp"
#include "ui/models/input/input_types.hpp"

namespace veltrano::ui {

inline constexpr int kRelativeFlushMs = 16;
inline constexpr int kRelativeToggleGapMs = 150;
inline constexpr int kRelativeMaxDelta = 10000;  // one message's cap per axis

struct RelativeMouseAccumulator {
  double x = 0, y = 0;
  // The clamped integer parts; the rest (beyond the clamp too) stays for later.
  std::optional<std::pair<int, int>> add(double dx, double dy);
};

class RelativeMouseModel {
 public:
  struct Hooks {
    std::function<bool()> keyboardPerm, isViewCamera;
    std::function<QString()> peerPlatform, peerVersion;
    std::function<QJsonObject(QJsonObject)> modify;
    std::function<bool()> engaged;
    std::function<void(bool)> setEngaged;
    // The sends: a mouse message (a failure reaches `failed` with its text),
    // the system pointer's position, the host's native lock (an error of the
    // host channel is put in `error`).
    std::function<void(const QString& json, std::function<void(const QString& error)> failed)> sendMouse;
    std::function<bool(int x, int y)> setCursorPosition;
    std::function<bool(QString& error)> enableNativeLock;
    std::function<void(QString& error)> disableNativeLock;
    std::function<void(const QString& key)> toast;
    // The window's frame (title bar included) on the screen, and the
    // logical height of its view (the content below the title bar); none
    // when unknown or, for the view, when the window has none.
    std::function<std::optional<QRectF>()> windowFrame;
    std::function<std::optional<double>()> viewHeight;
    // A screen point in the window's view; unset, the picture view stands for it.
    std::function<QPointF(QPointF global)> globalToView;
    std::function<void(bool)> enabledChanged;
  };
  RelativeMouseModel(UiClock& clock, Hooks hooks);
  ~RelativeMouseModel();
  RelativeMouseModel(const RelativeMouseModel&) = delete;
  RelativeMouseModel& operator=(const RelativeMouseModel&) = delete;

  bool enabled() const { return enabled_; }
  bool isSupported() const;
  bool setRelativeMouseMode(bool on);
  void toggleRelativeMouseMode();
  bool handleRelativeMouseMove(QPointF p);
  void sendRelativeMouseMove(double dx, double dy);
  void sendRelativeMouseButton(const QJsonObject& event);
  // Consulted for every key event; true when consumed (Cmd+G ends the mode).
  bool handleKeyEvent(const KeyInput& e, bool command);
  void onEnterOrLeaveImage(bool entered);
  void onWindowFocus();
  void onWindowBlur();
  void updateImageWidgetSize(QSizeF size);
  void updatePointerRegionTopLeftGlobal(const PointerInput& e);
  void updatePointerLockCenter();
  void dispose();
  std::function<void()> onDisabled;

  // The host's raw motion, given to the model that holds the native lock.
  static void onNativeMouseDelta(int dx, int dy);
  bool holdsNativeLock() const;

 private:
  bool send(QJsonObject m, bool bypassPerm = false, bool disableOnError = true,
            const char* failureLine = "[RelMouse] Error sending mouse message: ");
  bool requestNativeLock();
  void releaseNativeLock();
  void ensureEngaged();
  void recenter();
  void flush();
  void cleanupCore();
  void disableWithCleanup();
  void resetState();
  void setEnabled(bool on);

  UiClock& clock_;
  Hooks h_;
  bool enabled_ = false, disposed_ = false, skipNextDelta_ = false, exitPending_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // seen by late answers
  RelativeMouseAccumulator acc_;
  std::optional<QPointF> localCenter_, globalCenter_, regionTopLeft_, last_;
  std::optional<QSizeF> imageSize_;
  std::optional<qint64> lastToggle_;
  int enableSeq_ = 0, pendingX_ = 0, pendingY_ = 0;
  UiClock::TimerId flushTimer_ = 0;
};

}  // namespace veltrano::ui
