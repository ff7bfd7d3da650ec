// The keyboard grab of a remote page: when the session holds the keyboard.
#include <QCursor>
#include <QDebug>
#include <QPointer>
#include <QWindow>

#include "ui/desktop/widgets/draggable.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/wakelock_manager.hpp"
#include "ui/desktop/pages/remote_page.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/models/canvas_model.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/input/input_model.hpp"
#include "ui/common/state_global.hpp"

namespace veltrano::ui {
namespace {
// Works out when the session holds the keyboard and tells the input model through the
// `enterOrLeave` hook. Pointer, focus, window, tab and application events update a few flags, and
// syncGrab derives the wanted grab from them together. Taking the grab often needs two passes:
// syncGrab requests focus for the image surface, and the focus event returns through
// onFocusChange, which runs syncGrab again to enter. Camera pages skip syncGrab and call the hook
// directly. Full-screen changes queue a token whose delayed restore tries the grab once more.
constexpr const char* kOwnInputSource = "Input source 2";
constexpr int kPointerLockDebounceMs = 100;
}  // namespace

// Leaves out the pointer, the overlay and the lifecycle, which syncGrab tests itself.
// onFocusChange uses it to tell focus lost inside an active window from focus lost along with the
// window.
bool RemotePage::isContextActive() const {
  return engine_.stateGlobal().isFocused() && !windowBlurred_ && isSelectedTab();
}

bool RemotePage::overlayBlocks() const {
  // With no root or no such overlay yet, nothing counts as blocking.
  if (!root_) return false;
  auto* o = root_->findChild<BlockableOverlay*>("remote_overlay");
  return o != nullptr && o->middleBlocked();
}

bool RemotePage::relativeMouse() const {
  return model_->hooks.inRelativeMouseMode && model_->hooks.inRelativeMouseMode();
}

// Calls the hook even when the state is unchanged, so a repeated enter can be sent on purpose;
// callers filter where they don't want that. Leaving also drops the hook mark, so the next grab
// needs real focus.
void RemotePage::setEntered(bool entered) {
  if (model_->hooks.enterOrLeave) model_->hooks.enterOrLeave(entered);
  keyboardGrabbed_ = entered;
  if (!entered) deactivatedByHook_ = false;
}

bool RemotePage::hookHoldsKeyboard() {
  // The core's hook takes the whole keyboard from the window system, which
  // then tells the window it lost the keyboard: that loss is the grab itself.
  return keyboardGrabbed_ && cursorOverImage_ && engine_.stateGlobal().getInputSource() != QLatin1String(kOwnInputSource);
}

// True tells the caller to drop the loss event. The mark it sets stands in for the surface's focus
// in syncGrab, so later syncs don't undo the grab.
bool RemotePage::ignoredAsHookGrab(const char* what) {
  if (!hookHoldsKeyboard()) return false;
  qDebug().noquote() << QStringLiteral("%1 while the keyboard hook holds the keyboard: kept").arg(QLatin1String(what));
  deactivatedByHook_ = true;
  return true;
}

// `reassert` repeats the enter although the grab is already held; `allowInactiveLifecycle` lets a
// grab start before the application is resumed. Example: pointer over the image, surface
// unfocused: grab is true, primary false, so nothing is entered and focus is requested; the focus
// event then brings primary true and the enter.
void RemotePage::syncGrab(bool reassert, bool allowInactiveLifecycle) {
  if (args_.isViewCamera) return;  // a camera page sends no keys: only enter and leave
  if (disposing_ || !view_) return;  // the window's last events while the page goes
  bool grab = false;
  if ((allowInactiveLifecycle || lifecycle_ == AppLifecycle::resumed) && isContextActive() && !inputReleased_ &&
      !overlayBlocks() && cursorOverImage_)
    grab = !grabSuppressed_;
  QWidget* node = view_->imageSurface();
  // While the hook's grab keeps the window inactive the node's focus waits for it.
  const bool primary = node->hasFocus() || deactivatedByHook_;
  const bool entered = grab && primary;
  if (entered != keyboardGrabbed_ || (entered && reassert)) setEntered(entered);
  if (!grab) {
    pendingAllowsInactive_ = false;
    // Comes after the leave above, so the focus loss it causes finds the keyboard already given
    // up.
    if (primary) node->clearFocus();
  } else if (primary) {
    pendingAllowsInactive_ = false;
  } else {
    // Must be set before setFocus, which can deliver the focus event before it returns;
    // onFocusChange reads this flag to carry the allowance into the second pass.
    pendingAllowsInactive_ = allowInactiveLifecycle;
    node->setFocus(Qt::OtherFocusReason);
  }
}

void RemotePage::onFocusChange(bool primary) {
  if (disposing_ || !view_) return;
  qInfo().noquote() << "onFocusChange(window active:" << !windowBlurred_ << ") " << primary;
  if (primary) {
    const bool allow = pendingAllowsInactive_;
    pendingAllowsInactive_ = false;
    if (allow && isContextActive()) grabSuppressed_ = false;
    syncGrab(false, allow);
    return;
  }
  if (window_ && !window_->isActive() && ignoredAsHookGrab("focus loss")) return;
  if (keyboardGrabbed_) setEntered(false);
  // Focus went elsewhere inside the active window, so the grab stays off until, for instance, the
  // pointer enters or presses the image again.
  if (isContextActive()) grabSuppressed_ = true;
}

void RemotePage::enterView() {
  if (disposing_ || !view_) return;
  if (args_.isViewCamera) {
    cursorOverImage_ = true;
    view_->setCursorOverImage(true);
    tellHoverListeners(true);
    if (!view_->imageSurface()->hasFocus()) view_->imageSurface()->setFocus(Qt::MouseFocusReason);
    if (model_->hooks.enterOrLeave) model_->hooks.enterOrLeave(true);
    return;
  }
  canvas_->rearmEdgeScroll();
  cursorOverImage_ = true;
  view_->setCursorOverImage(true);
  tellHoverListeners(true);
  grabSuppressed_ = false;
  engine_.stateGlobal().getInputSource(true);
  syncGrab(true, true);
}

void RemotePage::leaveView() {
  if (disposing_ || !view_) return;
  if (args_.isViewCamera) {
    // The exit point is in surface coordinates and may lie outside it: surface at global (100,
    // 50), cursor at (90, 60) gives (-10, 10).
    if (model_->keyboard() && ffi_->input != nullptr)
      ffi_->input->tryMoveEdgeOnExit(QPointF(view_->imageSurface()->mapFromGlobal(QCursor::pos())));
    cursorOverImage_ = false;
    view_->setCursorOverImage(false);
    tellHoverListeners(false);
    if (model_->hooks.enterOrLeave) model_->hooks.enterOrLeave(false);
    return;
  }
  canvas_->disableEdgeScroll();
  // Cleared before syncGrab, which then releases; from here hookHoldsKeyboard is false too, so a
  // focus loss counts as real.
  cursorOverImage_ = false;
  view_->setCursorOverImage(false);
  tellHoverListeners(false);
  syncGrab();
}

void RemotePage::onPointerDown() {
  if (disposing_ || !view_) return;
  if (args_.isViewCamera) {
    if (!view_->imageSurface()->hasFocus()) view_->imageSurface()->setFocus(Qt::MouseFocusReason);
    return;
  }
  if (windowBlurred_) {
    qDebug() << "Unexpected status: onPointerDown is triggered while the remote window is in blur status";
    windowBlurred_ = false;
  }
  if (forwardingMonitorInput_) return;  // the quality monitor's region has no enter or exit
  if (!engine_.stateGlobal().isFocused()) engine_.stateGlobal().setFocused(true);
  cursorOverImage_ = true;
  view_->setCursorOverImage(true);
  grabSuppressed_ = false;
  const QString source = engine_.stateGlobal().getInputSource(true);
  // With "Input source 2" a press doesn't repeat an enter already in force; with other sources it
  // does.
  syncGrab(source != QLatin1String(kOwnInputSource), true);
}

void RemotePage::onWindowFocus() {
  windowBlurred_ = false;
  deactivatedByHook_ = false;
  engine_.stateGlobal().getInputSource(true);
  engine_.stateGlobal().setFocused(true);
  if (engine_.stateGlobal().isFullscreen() && !relativeMouse()) queueAfterFullScreen(true);
  if (relativeMouse()) {
    // Relative mode counts the pointer as over the image without waiting for an enter event,
    // unless an overlay blocks.
    if (!overlayBlocks()) {
      cursorOverImage_ = true;
      grabSuppressed_ = false;
    }
    if (model_->hooks.relativeMouseWindowFocus) model_->hooks.relativeMouseWindowFocus(true);
  }
  syncGrab(true, true);
}

void RemotePage::onWindowBlur() {
  // Tested before any flag changes, so a blur caused by the grab itself leaves the state intact.
  if (ignoredAsHookGrab("window blur")) return;
  windowBlurred_ = true;
  cancelRecovery();
  // Outlasts the blur: outside relative mode, onWindowFocus alone does not lift it, while a
  // pointer enter, a press or the full-screen restore does.
  grabSuppressed_ = true;
  engine_.stateGlobal().setFocused(false);
  syncGrab();
  if (relativeMouse() && model_->hooks.relativeMouseWindowFocus) model_->hooks.relativeMouseWindowFocus(false);
}

// Has no exception for the keyboard hook: a minimized window gives up the grab even then. The
// pointer flag is cleared as well.
void RemotePage::onWindowMinimize() {
  if (disposing_ || !view_) return;
  wakelockManager(engine_).disable(wakelockKey_);
  cancelRecovery();
  windowBlurred_ = true;
  cursorOverImage_ = false;
  view_->setCursorOverImage(false);
  engine_.stateGlobal().setFocused(false);
  syncGrab();
  if (relativeMouse() && model_->hooks.relativeMouseWindowFocus) model_->hooks.relativeMouseWindowFocus(false);
}

void RemotePage::onWindowMaximize() {
  wakelockManager(engine_).enable(wakelockKey_);
  updatePointerLockCenterIfNeeded();
}
void RemotePage::onWindowRestore() {
  wakelockManager(engine_).enable(wakelockKey_);
  updatePointerLockCenterIfNeeded();
}
void RemotePage::onWindowResize() { updatePointerLockCenterIfNeeded(); }
void RemotePage::onWindowMove() { updatePointerLockCenterIfNeeded(); }

void RemotePage::onWindowEnterFullScreen() {
  engine_.stateGlobal().setFullscreen(true, false);
  queueAfterFullScreen();
}

void RemotePage::onWindowLeaveFullScreen() {
  engine_.stateGlobal().setFullscreen(false, false);
  queueAfterFullScreen();
}

void RemotePage::queueAfterFullScreen(bool allowHiddenLifecycle) {
  const int token = recovery_.queue();
  if (lifecycle_ == AppLifecycle::paused || lifecycle_ == AppLifecycle::detached) {
    // Also drops the token just queued, so no restore runs for a paused or detached application.
    cancelRecovery();
    return;
  }
  scheduleAfterFullScreen(token, allowHiddenLifecycle);
}

void RemotePage::scheduleAfterFullScreen(int token, bool allowHidden) {
  // After the next frame, then one more timer turn.
  std::weak_ptr<bool> alive = alive_;
  engine_.clock->after(0, [this, alive, token, allowHidden] {
    // The timers can fire after the page is gone, so the weak pointer is checked before any member
    // is touched.
    if (alive.expired()) return;
    engine_.clock->after(0, [this, alive, token, allowHidden] {
      if (!alive.expired()) restoreAfterFullScreen(allowHidden, token);
    });
  });
}

void RemotePage::restoreAfterFullScreen(bool allowHidden, int token) {
  if (disposing_ || !view_) return;
  // A hidden application returns without consuming the token, so didChangeAppLifecycleState can
  // schedule it again on inactive or resumed.
  if (recovery_.pending() != token || (!allowHidden && lifecycle_ == AppLifecycle::hidden)) return;
  const bool active = engine_.stateGlobal().isFocused() && !windowBlurred_ && isSelectedTab();
  const bool over = cursorOverImage_;
  // In full screen the pointer may be treated as over the image without an enter event, but only
  // for a restore queued by window focus.
  const bool claim = !over && allowHidden && engine_.stateGlobal().isFullscreen() && active;
  const bool regrab = active && !overlayBlocks() && (over || claim);
  // Used up even when no grab follows: each token gets one attempt.
  recovery_.consume(token);
  if (!regrab) return;
  if (claim) {
    cursorOverImage_ = true;
    view_->setCursorOverImage(true);
  }
  grabSuppressed_ = false;
  engine_.stateGlobal().getInputSource(true);
  syncGrab(true, true);
}

void RemotePage::didChangeAppLifecycleState(AppLifecycle state) {
  if (state == lifecycle_) return;
  lifecycle_ = state;
  if (state == AppLifecycle::resumed) {
    syncGrab(true);
  } else if (keyboardGrabbed_ && !(state == AppLifecycle::inactive && ignoredAsHookGrab("application inactive"))) {
    // Leaves the surface's focus and grabSuppressed_ alone, so the sync on resume can enter again
    // without a pointer event.
    setEntered(false);
  }
  const std::optional<int> pending = recovery_.pending();
  if (!pending) return;
  if (state == AppLifecycle::inactive || state == AppLifecycle::resumed) {
    scheduleAfterFullScreen(*pending, false);
  } else if (state == AppLifecycle::paused || state == AppLifecycle::detached) {
    cancelRecovery();
  }
}

void RemotePage::onTabSelected(bool selected) {
  if (selected) {
    std::weak_ptr<bool> alive = alive_;
    // Selecting waits one timer turn, while deselecting syncs at once.
    engine_.clock->after(0, [this, alive] {
      if (!alive.expired()) syncGrab(true);
    });
    return;
  }
  cancelRecovery();
  syncGrab();
}

void RemotePage::releaseRemoteInput() {
  cancelRecovery();
  pendingAllowsInactive_ = false;
  // Set before the focus is cleared, so a focus event arriving meanwhile cannot take the grab
  // back.
  inputReleased_ = true;
  grabSuppressed_ = true;
  setEntered(false);
  if (view_) view_->imageSurface()->clearFocus();
}

void RemotePage::cancelPointerLockTimer() {
  if (pointerLockTimer_ != 0) engine_.clock->cancel(pointerLockTimer_);
  pointerLockTimer_ = 0;
}

// Each call restarts the 100 ms wait, so a drag recentres once it settles: moves at 0, 60 and 90
// ms give one update at about 190 ms.
void RemotePage::updatePointerLockCenterIfNeeded() {
  if (!relativeMouse()) return;
  cancelPointerLockTimer();
  std::weak_ptr<bool> alive = alive_;
  pointerLockTimer_ = engine_.clock->after(kPointerLockDebounceMs, [this, alive] {
    if (alive.expired()) return;
    pointerLockTimer_ = 0;
    // Relative mode may have ended during the wait, so it is tested again.
    if (relativeMouse() && model_->hooks.updatePointerLockCenter) model_->hooks.updatePointerLockCenter();
  });
}

}  // namespace veltrano::ui
