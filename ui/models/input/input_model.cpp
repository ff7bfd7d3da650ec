/*
 * Turns key events and pointer actions into core calls for one session and connects the relative
 * mouse mode to the window, the host and the core. A key event passes the shortcut dispatcher, the
 * view-only and input-source checks and the relative mouse mode in that order, and goes to the
 * core only if none of them stops it. The modifier flags tracked on the way are also used by
 * inputKey() and modify(), so keys and mouse messages agree on what is held. bindSessionInput()
 * installs the hooks through which the session model reaches this object, and dispose() undoes the
 * registration with the parent.
 */
#include "ui/models/input/input_model.hpp"

#include <QPointer>
#include <QDebug>
#include <QJsonDocument>
#include <QVersionNumber>

#include "ui/common/core_bridge.hpp"
#include "ui/common/host_window.hpp"
#include "ui/common/options.hpp"
#include "ui/common/toast.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/input/local_shortcuts.hpp"
#include "ui/models/input/shortcut_model.hpp"
#include "ui/common/state_global.hpp"

namespace veltrano::ui {
namespace {

// Key events are forwarded from here only while the chosen input source equals this name; with
// another source, enterOrLeave() tells the core about the pointer instead.
constexpr const char* kOwnInputSource = "Input source 2";

// The release slot of a modifier usage, in ToReleaseKeys order.
std::optional<int> releaseSlot(quint32 usage) {
  // Left and right sit next to each other, and trackModifiers() relies on it: a slot below 2 is
  // shift, below 4 ctrl, below 6 alt, and the rest command. The right alt key, slot 5, thus sets
  // alt.
  switch (usage) {
    case kHidShiftLeft: return 0;
    case kHidShiftRight: return 1;
    case kHidControlLeft: return 2;
    case kHidControlRight: return 3;
    case kHidAltLeft: return 4;
    case kHidAltRight: return 5;
    case kHidMetaLeft: return 6;
    case kHidMetaRight: return 7;
    default: return std::nullopt;
  }
}

}  // namespace

// One bit for each lock, starting at bit 1: caps and scroll together give 2 + 8 = 10.
int buildLockModes(bool caps, bool num, bool scroll) { return (caps ? 2 : 0) | (num ? 4 : 0) | (scroll ? 8 : 0); }

InputModel::InputModel(FfiModel& model, ShortcutModel& shortcuts, HardwareKeyboard keyboard)
    : model_(model), shortcuts_(shortcuts), hw_(std::move(keyboard)), clock_(*model.engine().clock) {
  RelativeMouseModel::Hooks h;
  h.keyboardPerm = [this] { return model_.keyboard(); };
  h.isViewCamera = [this] { return isViewCamera(); };
  h.peerPlatform = [this] { return model_.pi.platform; };
  h.peerVersion = [this] { return model_.pi.version; };
  h.modify = [this](QJsonObject m) { return modify(std::move(m)); };
  h.engaged = [this] { return pointerInside; };
  h.setEngaged = [this](bool v) { pointerInside = v; };
  h.sendMouse = [this](const QString& t, std::function<void(const QString&)> failed) {
    if (isViewCamera()) return;
    // The callback is moved into the reply handler, so it lives until the core answers; it runs
    // only on an error.
    model_.engine().core().session_send_mouse_checked(model_.parent().sessionIdBytes(), t, [failed = std::move(failed)](const Checked<void>& r) {
                                         if (!r.ok() && failed) failed(r.error);
                                       });
  };
  h.setCursorPosition = [this](int x, int y) {
    return model_.engine().core().main_set_cursor_position(x, y);
  };
  // The host channel answers a method it lacks with null.
  h.enableNativeLock = [this](QString& error) {
    const QVariant a = model_.engine().host().platformCall("enableNativeRelativeMouseMode", {});
    // A reply that is not a bool means the host lacks the method. The error text tells that apart
    // from a plain refusal, as toBool() is false for a null reply too.
    if (a.typeId() != QMetaType::Bool) error = QStringLiteral("the host has no enableNativeRelativeMouseMode");
    return a.toBool();
  };
  h.disableNativeLock = [this](QString& error) {
    const QVariant a = model_.engine().host().platformCall("disableNativeRelativeMouseMode", {});
    if (a.typeId() != QMetaType::Bool) error = QStringLiteral("the host has no disableNativeRelativeMouseMode");
  };
  h.toast = [this](const QString& key) { showToast(model_.engine(), model_.engine().window(), translate(model_.engine(), key)); };
  h.windowFrame = [this]() -> std::optional<QRectF> {
    QWidget* w = model_.engine().window();
    if (!w) return std::nullopt;
    return QRectF(w->frameGeometry());
  };
  h.viewHeight = [this]() -> std::optional<double> {
    QWidget* w = model_.engine().window();
    // A widget has no window handle until its native window exists, so there is no height to
    // report before that.
    if (!w || !w->windowHandle()) return std::nullopt;
    return w->height();
  };
  h.globalToView = [this](QPointF global) {
    QWidget* w = model_.engine().window();
    return w ? QPointF(w->mapFromGlobal(global)) : global;
  };
  h.enabledChanged = [this](bool on) { emit relativeMouseModeChanged(on); };
  // Built last, because the hooks are moved into it. They capture this object, which owns the
  // model.
  relative_ = std::make_unique<RelativeMouseModel>(clock_, std::move(h));
}

InputModel::~InputModel() {
  // The timer callbacks capture this object and must not run after it is gone.
  if (flingTimer_) clock_.cancel(flingTimer_);
  for (auto t : tapTimers_) clock_.cancel(t);
}

CoreBridge& InputModel::core() { return model_.engine().core(); }

void InputModel::tapHidKey(int usageId) {
  newKeyboardMode("ux_key", static_cast<quint32>(usageId), true);
  // The key-up follows 100 ms later, so the peer sees a short press and not both edges at once.
  tapTimers_.push_back(clock_.after(100, [this, usageId] { newKeyboardMode("ux_key", static_cast<quint32>(usageId), false); }));
}

void InputModel::onMobileApps() {
  tapDown("wheel");
  // The wheel button stays down for 500 ms, which makes this a long press and not a click.
  tapTimers_.push_back(clock_.after(500, [this] { tapUp("wheel"); }));
}

void InputModel::onMobileBack() {
  // Older peers have no back button; a missing version counts as new enough.
  const QString v = model_.pi.version.isEmpty() ? QStringLiteral("1.3.8") : model_.pi.version;
  // Compares by number, part by part: 1.3.10 is newer than 1.3.8, which a text comparison would
  // get wrong. A peer at 1.3.7 gets a right click.
  tap(QVersionNumber::fromString(v) < QVersionNumber(1, 3, 8) ? "right" : "back");
}

LocalUxShortcutDispatcher& InputModel::dispatcher() {
  // Built on first use. Methods that only tidy up test dispatcher_ instead of calling this, so
  // they do not create one.
  if (!dispatcher_) {
    dispatcher_ = std::make_unique<LocalUxShortcutDispatcher>(
        LocalShortcutKeys::of(model_.engine()), [this](const QString& action) {
          // A shortcut that arrives once the session is closed is dropped.
          if (!model_.parent().closed()) shortcuts_.onTriggered(action);
        });
  }
  return *dispatcher_;
}

bool InputModel::isViewCamera() const { return model_.parent().connType() == ConnType::viewCamera; }
bool InputModel::ownInputSource() { return model_.engine().stateGlobal().getInputSource() == kOwnInputSource; }

// The keyboard callbacks are optional; without them no key counts as pressed and no lock as on.
QSet<quint32> InputModel::pressed() const { return hw_.pressed ? hw_.pressed() : QSet<quint32>{}; }

int InputModel::lockModes() const { return hw_.lockModes ? hw_.lockModes() : 0; }

void InputModel::handleKeyEvent(const KeyInput& e) {
  // Local shortcuts come first, even in view-only mode, and a key taken here never reaches the
  // peer.
  if (dispatcher().tryDispatch(e)) return;
  // View-only returns before trackModifiers(), so the modifier flags can go stale; the sync call
  // below repairs them on the first key afterwards.
  if (model_.viewOnly) {
    tryDispatchUxShortcut(e);
    return;
  }
  if (isViewCamera() || !ownInputSource()) return;
  syncUxShortcutModifiersAfterViewOnly(e.usage);
  if (relative_->handleKeyEvent(e, command)) return;
  // A repeat changes no modifier state, as its down was recorded already.
  if (e.kind != KeyEventKind::repeat) trackModifiers(e);
  // Held modifiers have to reach the peer before the key they belong to.
  restoreUxShortcutModifiers(e);
  // Only the low 16 bits of the usage are sent, so 0x700E1 becomes 0xE1. A repeat goes out as
  // another down.
  newKeyboardMode(e.text, e.usage & 0xFFFF, !e.isUp());
}

void InputModel::trackModifiers(const KeyInput& e) {
  const auto slot = releaseSlot(e.usage);
  if (!slot) return;
  bool& flag = *slot < 2 ? shift : *slot < 4 ? ctrl : *slot < 6 ? alt : command;
  if (e.isDown()) {
    flag = true;
    // Keeps a ready-made key-up for each held modifier. enterOrLeave() replays it if the real one
    // has not come by then, so the key does not stay down on the peer.
    KeyInput up = e;
    up.kind = KeyEventKind::up;
    up.text.clear();
    toRelease_[*slot] = up;
  } else {
    flag = false;
    toRelease_[*slot].reset();
  }
}

void InputModel::newKeyboardMode(const QString& text, quint32 usage, bool down) {
  // The key, never what it types: a typed line may be a password.
  qDebug().noquote() << QStringLiteral("[InputModel] key 0x%1 %2").arg(usage, 0, 16).arg(down ? "down" : "up");
  model_.engine().core().session_handle_ux_key_event(model_.parent().sessionIdBytes(), text, int(usage), lockModes(), down);
}

void InputModel::inputKey(const QString& name, bool down, bool press) {
  if (!model_.keyboard() || isViewCamera()) return;
  model_.engine().core().session_input_key(model_.parent().sessionIdBytes(), name, down, press, alt, ctrl, shift, command);
}

void InputModel::updateKeyboardMode() {
  // The reply can arrive after this object is destroyed; the guarded pointer is null then.
  QPointer<InputModel> self(this);
  model_.engine().core().session_get_keyboard_mode(model_.parent().sessionIdBytes(), [self](const std::optional<QString>& v) {
    if (!self) return;
    const QString m = v.value_or(QString());
    // No reply and an empty one both mean the legacy mode.
    self->keyboardMode = m.isEmpty() ? QStringLiteral("legacy") : m;
  });
}

void InputModel::resetModifiers() {
  shift = ctrl = alt = command = false;
  // While the session is open the dispatcher keeps its own record of keys; only a closed session
  // clears it.
  if (model_.parent().closed() && dispatcher_) dispatcher_->clear();
}

void InputModel::exitRelativeMouseModeWithKeyRelease() {
  if (!relative_->enabled()) return;
  // Releases both sides of every modifier, whatever the flags say, and passes all modifier
  // arguments as false so that no release carries another modifier along.
  for (const char* k : {"Control_L", "Control_R", "Alt_L", "Alt_R", "Shift_L", "Shift_R", "Meta_L", "Meta_R"}) {
    model_.engine().core().session_input_key(model_.parent().sessionIdBytes(), k, false, false, false, false, false, false);
  }
  resetModifiers();
  relative_->setRelativeMouseMode(false);
}

bool InputModel::tryDispatchUxShortcut(const KeyInput& e) {
  // The matcher is handed over as a function, so the bindings are searched only if the dispatcher
  // asks for it.
  return dispatcher().tryDispatch(e, [this, &e] { return matchUxShortcut(e.usage); }, model_.viewOnly);
}

std::optional<QString> InputModel::matchUxShortcut(quint32 usage) {
  if (isViewCamera()) return std::nullopt;
  const auto name = physicalKeyName(usage);
  if (!name) return std::nullopt;
  const ShortcutConfig c = shortcuts_.config(true);
  if (!c.enabled || c.passThrough) return std::nullopt;
  // Reads the keys that are physically down and not the tracked flags, because those are not
  // updated in view-only mode.
  const QSet<quint32> p = pressed();
  QSet<QString> held;
  if (p.contains(kHidMetaLeft) || p.contains(kHidMetaRight)) held << "primary";
  if (p.contains(kHidControlLeft) || p.contains(kHidControlRight)) held << "ctrl";
  if (p.contains(kHidAltLeft) || p.contains(kHidAltRight)) held << "alt";
  if (p.contains(kHidShiftLeft) || p.contains(kHidShiftRight)) held << "shift";
  // Both the held and the configured modifiers go through the same function, so the two lists can
  // be compared directly.
  const QStringList mods = canonicalShortcutModsForSave(held);
  for (const auto& b : c.bindings) {
    QSet<QString> bm;
    for (const auto& m : b.value("mods").toArray()) {
      if (m.isString()) bm << m.toString();
    }
    const QStringList canon = canonicalShortcutModsForSave(bm);
    // The modifiers must match exactly: a binding for ctrl does not fire while shift is held too.
    // A binding without modifiers never matches, and the first match wins.
    if (b.value("key").toString() == *name && !canon.isEmpty() && canon == mods) return b.value("action").toString();
  }
  return std::nullopt;
}

void InputModel::restoreUxShortcutModifiers(const KeyInput& e) {
  if (!dispatcher_) return;
  // These downs carry no text, as a modifier types nothing.
  for (quint32 k : dispatcher_->takeModifiersToRestore(e, pressed())) newKeyboardMode({}, k & 0xFFFF, true);
}

void InputModel::syncUxShortcutModifiersAfterViewOnly(quint32 usage) {
  if (!ownInputSource() || !dispatcher_) return;
  const QSet<quint32> p = pressed();
  if (!dispatcher_->resumeModifiersAfterViewOnly(usage, p)) return;
  // Rebuilds the flags from the keys really down, since presses and lifts during view-only were
  // not tracked.
  ctrl = p.contains(kHidControlLeft) || p.contains(kHidControlRight);
  alt = p.contains(kHidAltLeft) || p.contains(kHidAltRight);
  shift = p.contains(kHidShiftLeft) || p.contains(kHidShiftRight);
  command = p.contains(kHidMetaLeft) || p.contains(kHidMetaRight);
}

void InputModel::enterOrLeave(bool enter) {
  // A replayed key-up takes the path of a real one and empties its slot.
  for (auto& slot : toRelease_) {
    // Runs on entering as well as on leaving, and before the flags are cleared, so the key-ups go
    // out while the tracked state still matches them.
    if (auto up = std::exchange(slot, std::nullopt)) handleKeyEvent(*up);
  }
  movedSinceEnter = false;
  pointerInside = enter;
  if (!enter) resetModifiers();
  relative_->onEnterOrLeaveImage(enter);
  // A fling started before the pointer crossed the edge must not go on scrolling.
  if (flingTimer_) clock_.cancel(flingTimer_);
  flingTimer_ = 0;
  CoreBridge& core = model_.engine().core();
  if (!ownInputSource()) core.session_enter_or_leave(model_.parent().sessionIdBytes(), enter);
  if (enter) core.set_cur_session_id(model_.parent().sessionIdBytes());
}

QJsonObject InputModel::modify(QJsonObject m) const {
  // A modifier that is not held is left out altogether; there is no "false" value.
  if (ctrl) m["ctrl"] = "true";
  if (shift) m["shift"] = "true";
  if (alt) m["alt"] = "true";
  if (command) m["command"] = "true";
  return m;
}

void InputModel::sendMouseText(const QString& text) {
  // A camera session takes no mouse input. This check covers what goes through here; the relative
  // mode's hook has its own.
  if (isViewCamera()) return;
  model_.engine().core().session_send_mouse(model_.parent().sessionIdBytes(), text);
}

void InputModel::sendMouseJson(const QJsonObject& m) {
  sendMouseText(QString::fromUtf8(QJsonDocument(m).toJson(QJsonDocument::Compact)));
}

void InputModel::dispose() {
  relative_->dispose();
  waitLastFlingDone();
  // Uses the id stored at binding time. Clearing it afterwards makes a second dispose() skip this
  // step.
  if (!boundPeer_.isEmpty()) model_.engine().stateGlobal().setRelativeMouseModeState(boundPeer_, std::nullopt);
  boundPeer_.clear();
  // Clears the pointer only if it is still this object, as another input may have been bound
  // since.
  if (model_.parent().input == this) model_.parent().input = nullptr;
}

void bindSessionInput(FfiModel& model, InputModel& input, ShortcutModel& shortcuts) {
  // The hooks capture these plain pointers, so the input and the shortcuts must live as long as
  // the hooks can be called.
  FfiModel* m = &model;
  InputModel* in = &input;
  ShortcutModel* s = &shortcuts;
  model.parent().input = in;
  in->boundPeer_ = model.parent().id();
  model.hooks.inRelativeMouseMode = [in] { return in->relativeMouseMode(); };
  model.hooks.leaveRelativeMouseMode = [in] { in->setRelativeMouseMode(false); };
  model.hooks.input = [in, m](const QString& name, const QJsonObject& e) {
    // Peer info marks the point at which the peer's keyboard mode and trackpad speed are read; a
    // later change of the mode arrives as sync_peer_option.
    if (name == "peer_info") {
      in->updateKeyboardMode();
      in->updateTrackpadSpeed();
    } else if (name == "sync_peer_option" && e.value("k").toString() == "keyboard_mode") {
      in->updateKeyboardMode();
    } else if (name == "exit_relative_mouse_mode") {
      in->exitRelativeMouseModeWithKeyRelease();
    } else if (name == "pointer_lock_center") {
      in->relativeMouse().updatePointerLockCenter();
    }
    (void)m;
  };
  model.hooks.enterOrLeave = [in](bool enter) { in->enterOrLeave(enter); };
  model.hooks.updatePointerLockCenter = [in] { in->relativeMouse().updatePointerLockCenter(); };
  model.hooks.updateImageWidgetSize = [in](double w, double h) { in->relativeMouse().updateImageWidgetSize({w, h}); };
  model.hooks.relativeMouseWindowFocus = [in](bool focused) {
    if (focused) {
      in->relativeMouse().onWindowFocus();
    } else {
      in->relativeMouse().onWindowBlur();
    }
  };
  in->relativeMouse().onDisabled = [m] {
    if (m->hooks.relativeMouseModeOff) m->hooks.relativeMouseModeOff();
  };
  model.hooks.shortcuts = [s](const QString&, const QJsonObject& e) { s->onTriggered(e.value("action").toString()); };
  // With the input as context object, Qt drops this connection when the input is destroyed.
  QObject::connect(in, &InputModel::relativeMouseModeChanged, in, [in, m](bool on) {
    m->engine().stateGlobal().setRelativeMouseModeState(in->boundPeer_, on);
  });
}

}  // namespace veltrano::ui
