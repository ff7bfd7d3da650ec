// The session's input: keys, pointer, wheel, trackpad and fling of one
// remote session window, turned into the core's bridge calls. The core
// translates keys (session_handle_ux_key_event gets the USB HID usage and
// the lock modes); this model decides only whether and in which form an
// event goes out: local shortcuts and view-only first, relative mouse mode,
// the modifiers to release when the pointer leaves, the mapping of view
// positions to remote pixels, and the pause while the peer moves its own
// mouse.
//
// Lifecycle: one per session window, made with its FfiModel and
// ShortcutModel; dispose() when the session closes. Timers run on the
// engine's UiClock (the fling never sleeps the GUI thread).
// Threading: GUI thread only; core calls are not awaited.
#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPoint>
#include <QPointF>
#include <QRectF>
#include <QSet>
#include <QSizeF>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ui/common/core_bridge.hpp"
#include "ui/common/ui_clock.hpp"
#include "ui/models/canvas_model.hpp"
#include "ui/models/input/input_types.hpp"
#include "ui/models/input/relative_mouse_model.hpp"

namespace veltrano::ui {

class FfiModel;
class ShortcutModel;
class LocalUxShortcutDispatcher;
class CursorModel;

inline constexpr int kPeerControlSlackPx = 12;
inline constexpr int kEdgeSnapPx = 5;
inline constexpr int kFlingTickMs = 30;
inline constexpr double kFlingDecay = 0.97;

// The lock modes of the local keyboard: Caps Lock 2, Num Lock 4, Scroll Lock 8.
int buildLockModes(bool caps, bool num, bool scroll);

// The local keyboard's state, read when a key event is handled.
struct HardwareKeyboard {
  std::function<int()> lockModes;
  std::function<QSet<quint32>()> pressed;  // HID usages held now
};

// Where the picture lies in the view (the canvas of the remote page).
struct CanvasSnapshot {
  double x = 0, y = 0, scale = 1.0, scrollX = 0, scrollY = 0;
  bool scrollAuto = true;
  QSizeF size;
};

class InputModel final : public QObject {
  Q_OBJECT
 public:
  InputModel(FfiModel& model, ShortcutModel& shortcuts, HardwareKeyboard keyboard = {});
  ~InputModel() override;
  // The session window's core, which also maps the local keys.
  CoreBridge& core();

  // Keys.
  void handleKeyEvent(const KeyInput& e);
  void newKeyboardMode(const QString& text, quint32 usage, bool down);
  void inputKey(const QString& name, bool down = false, bool press = true);
  void updateKeyboardMode();
  // Key taps by HID usage id and the touch layout's action buttons; the
  // pauses between press and release run on the clock.
  void tapHidKey(int usageId);
  void onMobilePower() { tapHidKey(102); }
  void onMobileVolumeUp() { tapHidKey(128); }
  void onMobileVolumeDown() { tapHidKey(129); }
  void onMobileHome() { tap("wheel"); }
  void onMobileApps();
  void onMobileBack();
  void resetModifiers();
  void exitRelativeMouseModeWithKeyRelease();
  int lockModes() const;
  QString keyboardMode;
  // Off while a keyboard-input consent dialog is open: the soft keyboard sends nothing.
  bool softKeyboardInput = true;
  bool shift = false, ctrl = false, alt = false, command = false;

  // Pointer.
  void onPointHoverImage(const PointerInput& e);
  void onPointDownImage(const PointerInput& e);
  void onPointMoveImage(const PointerInput& e);
  void onPointUpImage(const PointerInput& e);
  void onPointerSignalImage(const PointerInput& e);
  void onPointerPanZoomStart(const PointerInput& e);
  void onPointerPanZoomUpdate(const PointerInput& e);
  void onPointerPanZoomEnd(const PointerInput& e);
  void enterOrLeave(bool enter);
  void tryMoveEdgeOnExit(QPointF pos);
  void refreshMousePos();
  // The toolbar's open menus keep the pointer position current while over them.
  void setLastPointerPos(QPointF p) { lastPointerPos_ = p; }
  QPointF lastPointerPos() const { return lastPointerPos_; }
  QJsonObject modify(QJsonObject m) const;
  // Positions are in the picture view, which already lies inside the
  // window's borders and below its tab bar.
  std::optional<QPointF> handlePointerDevicePos(const QString& kind, bool isMove, const QString& type, double x,
                                                double y, int buttons = 1, bool onExit = false,
                                                bool edgeScroll = false, bool moveCanvas = true);
  // Buttons by name ("left", "right", "wheel", "back"), absolute moves in
  // remote pixels, touch wheel steps and touch relative moves.
  void sendMouse(const QString& type, const QString& button);
  void tap(const QString& button);
  void tapDown(const QString& button) { sendMouse("down", button); }
  void tapUp(const QString& button) { sendMouse("up", button); }
  void moveMouse(double x, double y);
  void scroll(int steps);
  void sendMobileRelativeMouseMove(double dx, double dy);
  void updateTrackpadSpeed();
  // The speed in use, in percent.
  int trackpadSpeed() const { return static_cast<int>(trackpadFactor_ * 100.0 + 0.5); }
  void waitLastFlingDone();
  bool flingRunning() const { return flingRunning_; }
  bool pointerInside = false, movedSinceEnter = false, isPhysicalMouse = false;
  std::function<CanvasSnapshot()> canvas;
  // The canvas's share of a pointer move: edge scrolling (useEdgeScroll:
  // the scroll style is "scrolledge"), following the mouse, and the local
  // cursor shown again.
  std::function<bool()> useEdgeScroll;
  std::function<void(double x, double y)> canvasEdgeScroll, canvasFollowMouse;
  std::function<void()> updateLocalCursor;
  // The other windows of the same peer and this window's frame on the
  // screen (none: it cannot be read), gathered at the first move of a drag
  // so that a drag out of this window goes on in the window below the pointer.
  using WindowsCollected = std::function<void(std::vector<RemoteWindowCoords> others, std::optional<QRectF> frame)>;
  std::function<void(WindowsCollected done)> collectRemoteWindows;
  const std::vector<RemoteWindowCoords>& otherWindowCoords() const { return otherWindowCoords_; }
  // The cursor model's account of the peer's own mouse (peerControlOf); unset, no pause.
  struct PeerControl {
    std::function<bool()> protectedNow, regained;
    std::function<void(bool)> setRegained;
  };
  std::optional<PeerControl> peerControl;

  // Relative mouse mode.
  RelativeMouseModel& relativeMouse() { return *relative_; }
  ShortcutModel& shortcuts() { return shortcuts_; }
  bool relativeMouseMode() const { return relative_->enabled(); }
  bool setRelativeMouseMode(bool on) { return relative_->setRelativeMouseMode(on); }
  void toggleRelativeMouseMode() { relative_->toggleRelativeMouseMode(); }
  void dispose();

 signals:
  void relativeMouseModeChanged(bool on);

 private:
  LocalUxShortcutDispatcher& dispatcher();
  void trackModifiers(const KeyInput& e);
  bool tryDispatchUxShortcut(const KeyInput& e);
  std::optional<QString> matchUxShortcut(quint32 usage);
  void restoreUxShortcutModifiers(const KeyInput& e);
  void syncUxShortcutModifiersAfterViewOnly(quint32 usage);
  QSet<quint32> pressed() const;
  bool isViewCamera() const;
  bool ownInputSource();
  bool pointerGuard() const;
  QJsonObject mouseEvent(const PointerInput& e, QString type);
  void handleMouse(QJsonObject m, QPointF pos, bool onExit = false, bool edgeScroll = false);
  std::optional<QJsonObject> processEventToPeer(QJsonObject m, QPointF pos, bool onExit, bool edgeScroll);
  bool edgeScrollInUse() const { return useEdgeScroll && useEdgeScroll(); }
  void handlePointerEvent(const QString& type, QPointF pos);
  bool peerControlProtected(double x, double y);
  void sendMouseText(const QString& text);
  void sendMouseJson(const QJsonObject& m);
  void sendPinch(int n);
  void scheduleFling(double vx, double vy);

  friend void bindSessionInput(FfiModel&, InputModel&, ShortcutModel&);
  QString boundPeer_;
  FfiModel& model_;
  ShortcutModel& shortcuts_;
  HardwareKeyboard hw_;
  UiClock& clock_;
  std::unique_ptr<LocalUxShortcutDispatcher> dispatcher_;
  std::unique_ptr<RelativeMouseModel> relative_;
  // Key-up events to replay on leave: L/R Shift, L/R Control, L/R Alt, L/R Meta, Super.
  std::array<std::optional<KeyInput>, 9> toRelease_;
  int lastButtons_ = 0, sentDownButtons_ = 0;
  QPointF lastPointerPos_;
  std::optional<QPoint> lastSentMove_;  // the peer point of the last move sent
  QPointF lastTrackpadDelta_, trackpadRemainder_;
  double relativeRemainderX_ = 0, relativeRemainderY_ = 0;
  double lastScale_ = 1.0, trackpadFactor_ = 1.0;
  bool stopFling_ = true, flingRunning_ = false;
  UiClock::TimerId flingTimer_ = 0;
  std::vector<UiClock::TimerId> tapTimers_;
  bool collectCoordsOnNextMove_ = false;
  std::vector<RemoteWindowCoords> otherWindowCoords_;
  std::optional<QRectF> ownWindowFrame_;
  int collectGeneration_ = 0;
};

// Wires the session's models to its input: the dispatcher rows of the input
// and shortcut slots, the relative-mode hooks, FFI::input and the window's
// per-peer relative-mode state. Undone by the InputModel's dispose().
void bindSessionInput(FfiModel& model, InputModel& input, ShortcutModel& shortcuts);
// The peer's own mouse as the cursor model tells it.
InputModel::PeerControl peerControlOf(CursorModel& cursor);

}  // namespace veltrano::ui
