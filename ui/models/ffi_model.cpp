/*
 * Turns the core's session events into the state that the session's pages show, and passes the
 * person's display choices back to the core. Peer info, whether live or replayed from another
 * window, fills `pi`; later events for displays, permissions and platform additions amend it,
 * while `cachedPeerData` keeps a copy that can be replayed elsewhere. Display changes meet in
 * `updateCurDisplay`, which compares the shown rectangle with `rect`, then informs cursor, canvas
 * and core. A display the person had chosen is restored after a reconnect by the first frame or by
 * a timer, whichever comes first. Later models are reached through `hooks`, and widgets follow the
 * signals.
 */
#include "ui/models/ffi_model.hpp"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QUuid>

#include "ui/common/dialog_manager.hpp"
#include "ui/common/host_window.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/window_frames.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/common/state_global.hpp"
#include "ui/common/http_service.hpp"

namespace veltrano::ui {
namespace {

// Gives strings, numbers and booleans one text form, so callers need not care how a value was
// encoded. Null, arrays and objects become an empty string.
QString jsonText(const QJsonValue& v) {
  if (v.isString()) return v.toString();
  if (v.isDouble()) return QString::number(v.toDouble(), 'g', 17);
  if (v.isBool()) return v.toBool() ? "true" : "false";
  return {};
}

// Accepts both 2 and "2". A fraction such as 2.5 becomes the text "2.5", which toInt refuses, so
// the result is empty rather than rounded; null, booleans and out-of-range numbers also give no
// value.
std::optional<int> parseInt(const QJsonValue& v) {
  bool ok = false;
  const int n = jsonText(v).toInt(&ok);
  return ok ? std::optional<int>(n) : std::nullopt;
}

// The kind's number for the core's session count. Port forwarding and RDP share 2, so they are
// counted together.
int connTypeCode(ConnType t) {
  switch (t) {
    case ConnType::defaultConn: return 0;
    case ConnType::fileTransfer: return 1;
    case ConnType::portForward:
    case ConnType::rdp: return 2;
    case ConnType::viewCamera: return 3;
    case ConnType::terminal: return 4;
  }
  return 0;
}

}  // namespace

FfiModel::FfiModel(UiEngine& engine, FFI& parent, OverlayDialogManager& dialogs)
    : engine_(engine), parent_(parent), dialogs_(dialogs) {
  // Puts a new model in the same state as a cleared one, so both start from one definition of
  // empty.
  clear();
}

// Timer callbacks such as the monitor restore capture a bare `this`, so pending timers must be
// cancelled before the object goes. The toast and audit timers are named here because `clear`
// leaves them running.
FfiModel::~FfiModel() {
  clear();
  cancelTimer(toastTimer_);
  cancelTimer(auditTimer_);
}

SessionCalls FfiModel::calls() { return SessionCalls(engine_.core(), parent_.sessionIdBytes()); }

QString FfiModel::sessionId() const {
  return QUuid::fromRfc4122(parent_.sessionIdBytes()).toString(QUuid::WithoutBraces);
}

// An id of 0 means no timer is pending; `screenshotRunning` relies on that. The id is passed by
// reference and zeroed, so cancelling twice is harmless.
void FfiModel::cancelTimer(UiClock::TimerId& t) {
  if (t) engine_.clock->cancel(t);
  t = 0;
}

// Forgets what the peer reported and what the person selected. The permission map is emptied too,
// after which `keyboard()` answers true, its default for a missing entry.
void FfiModel::clear() {
  pi = PeerInfo();
  userSelectedDisplay.reset();
  cancelPendingMonitorRestore();
  secure.reset();
  direct.reset();
  cancelTimer(reconnectTimer_);
  resetRestartReconnectState();
  cachedPeerData.permissions.clear();
  cancelTimer(waitForImageTimer_);
  cancelTimer(screenshotTimer_);
  cancelTimer(privacyTimer_);
}

void FfiModel::handlePeerInfo(const QJsonObject& event, const QString& peerId, bool isCache) {
  if (hooks.chat) hooks.chat("peer_info", event);
  queryAuditGuid(peerId);
  QJsonObject cached = event;
  // The resolutions are left out of the copy, and a replay accordingly skips `handleResolutions`
  // below.
  cached.remove("resolutions");
  cachedPeerData.peerInfo = cached;
  // These six fields must be JSON strings, even the display number. If one is not, the function
  // returns before `pi.isSet` becomes true, which is how `takeCachedSessionData` recognises a
  // refused replay.
  for (const char* k : {"version", "username", "hostname", "platform", "current_display", "features"}) {
    if (!event.value(k).isString()) {
      qWarning().noquote() << "peer_info without" << k;
      return;
    }
  }
  engine_.core().main_load_recent_peers();
  dialogs_.dismissAll();
  pi.version = event.value("version").toString();
  pi.isSupportMultiUiSession = engine_.core().is_support_multi_ui_session(pi.version);
  pi.username = event.value("username").toString();
  pi.hostname = event.value("hostname").toString();
  pi.platform = event.value("platform").toString();
  pi.sasEnabled = event.value("sas_enabled").toString() == QLatin1String("true");
  const std::optional<int> c = parseInt(event.value("current_display"));
  if (!c) return;
  // Only the first report after `clear` sets the primary display; a later peer info moves the
  // current display but not this one.
  if (pi.primaryDisplay == -1) pi.primaryDisplay = *c;
  // With several sessions to the same peer, the reported display may belong to another of them, so
  // it is adopted only when this is the sole session of its kind.
  if (engine_.core().peer_get_sessions_count(peerId, connTypeCode(parent_.connType())) <= 1)
    pi.currentDisplay = *c;
  CurrentDisplayState::trySet(engine_, peerId, pi.currentDisplay);
  // An Android peer always gets touch mode, whatever option is stored. For other peers the local
  // option decides, and the session's own option is asked only when the local one is empty.
  if (pi.platform == QLatin1String("Android")) {
    touchMode = true;
  } else {
    const QString local = engine_.core().main_get_local_option("touch-mode");
    if (local.isEmpty()) {
      // An absent session value means on.
      engine_.core().session_get_option(parent_.sessionIdBytes(), "touch-mode",
                                        whileAlive<std::optional<QString>>([this](const std::optional<QString>& v) {
                                          // An empty string turns touch mode off; any other text
                                          // turns it on. The answer comes through a callback, so
                                          // `changed` is emitted again for it.
                                          touchMode = !v || !v->isEmpty();
                                          emit changed();
                                        }));
    } else {
      touchMode = local == QLatin1String("Y");
    }
  }
  const ConnType kind = parent_.connType();
  if (kind == ConnType::defaultConn || kind == ConnType::viewCamera) {
    showDisplays(event, isCache);
    const auto features = QJsonDocument::fromJson(event.value("features").toString().toUtf8()).object();
    pi.features.privacyMode = features.value("privacy_mode").toBool();
    if (!isCache) handleResolutions(event.value("resolutions").toString());
    if (hooks.elevation) hooks.elevation("peer_info", event);
  } else if (hooks.file) {
    hooks.file("peer_info", event);
  }
  if (kind == ConnType::defaultConn) {
    // `setViewOnly` compares `pi.version`, so this has to come after the version was stored above.
    setViewOnly(peerId, engine_.core().session_get_toggle_option_sync(parent_.sessionIdBytes(), "view-only"));
    setShowMyCursor(engine_.core().session_get_toggle_option_sync(parent_.sessionIdBytes(), "show-my-cursor"));
  }
  if (kind == ConnType::defaultConn || kind == ConnType::viewCamera) {
    const QString add = event.value("platform_additions").toString();
    if (!add.isEmpty()) {
      QJsonParseError err{};
      const auto doc = QJsonDocument::fromJson(add.toUtf8(), &err);
      if (doc.isObject()) {
        // Peer info replaces the whole map, unlike `handlePlatformAdditions`, which merges into
        // it.
        pi.platformAdditions = doc.object().toVariantMap();
      } else {
        qWarning().noquote() << "Failed to decode platformAdditions " + err.errorString();
      }
    }
  }
  pi.isSet = true;
  // A new peer info may bring other resolutions: the menu's remembered choices go.
  engine_.stateGlobal().resetLastResolutionGroupValues(peerId);
  checkDesktopKeyboardMode();
  if (hooks.input) hooks.input("peer_info", event);
  emit peerInfoSet();
  emit changed();
  // A replay skips this step: it would switch the display and open further windows for a session
  // that was merely moved here.
  if (!isCache) tryUseAllMyDisplays(peerId);
}

// Stores the display list and decides whether the person's earlier display choice must be
// restored. A malformed list leaves the previous displays and the restore state as they were.
void FfiModel::showDisplays(const QJsonObject& event, bool isCache) {
  const auto list = parseDisplays(event.value("displays").toString());
  if (!list) {
    qWarning() << "peer_info with a malformed display list";
    return;
  }
  pi.displays = *list;
  emit displaysChanged();
  if (pi.currentDisplay < pi.displaysCount()) updateCurDisplay();
  // `c` is the display the peer now shows and `u` the one wanted here. With `c` 0, `u` 1 and three
  // displays, 1 becomes pending. Nothing is pending for a replay, for equal numbers, when all
  // local screens are used, or when `u` is no longer in the list.
  const int c = parseInt(event.value("current_display")).value_or(0);
  const int u = userSelectedDisplay.value_or(pi.currentDisplay);
  const bool allMine =
      engine_.core().session_get_use_all_my_displays_for_the_remote_session(parent_.sessionIdBytes()) ==
      QStringLiteral("Y");
  if (isCache || c == u || allMine || !pi.validDisplayIndex(u)) {
    pendingMonitorRestore.reset();
  } else {
    pendingMonitorRestore = u;
  }
  // Each peer info restarts the wait, so a timer from an earlier one cannot fire early for the new
  // choice.
  cancelTimer(monitorRestoreTimer_);
  if (pendingMonitorRestore) {
    // The fallback for when no first frame arrives within the delay; `onFirstFrame` applies the
    // restore sooner.
    monitorRestoreTimer_ = engine_.clock->after(kMonitorRestoreMs, [this] {
      monitorRestoreTimer_ = 0;
      applyPendingMonitorRestore();
    });
  }
  // A list with at least one display ends the reconnect bookkeeping and rearms `onFirstFrame`. An
  // empty list leaves both untouched.
  if (!pi.displays.isEmpty()) {
    reconnects = 1;
    offlineSince.reset();
    resetRestartReconnectState();
    waitForFirstImage = true;
    renderSwitching = false;
  }
}

void FfiModel::tryUseAllMyDisplays(const QString& peerId) {
  if (engine_.core().session_get_use_all_my_displays_for_the_remote_session(parent_.sessionIdBytes()) !=
      QStringLiteral("Y"))
    return;
  const QList<ScreenInfo> screens = engine_.host().screens();
  // Spreading needs a peer that supports several UI sessions, and more than one display on each
  // side.
  if (!pi.isSupportMultiUiSession || pi.displaysCount() <= 1 || screens.size() <= 1) return;
  engine_.core().session_switch_display(true, parent_.sessionIdBytes(), {0});
  pi.currentDisplay = 0;
  CurrentDisplayState::trySet(engine_, peerId, 0);
  // Display 0 here on the first screen, each further one in a window of its own screen.
  tryMoveToScreenAndSetFullscreen(engine_, QRectF(screens[0].frame));
  // The smaller count limits the windows: with three remote displays and two local screens `n` is
  // 2, so only display 1 gets a window of its own and display 2 stays unopened.
  const int n = std::min(pi.displaysCount(), static_cast<int>(screens.size()));
  for (int i = 1; i < n; ++i)
    openMonitorInNewTabOrWindow(engine_, i, peerId, pi.displaysCount(), QRectF(screens[i].frame));
}

// The values are kept twice: in `cachedPeerData` for a replay in another window, and in `secure`
// and `direct` for this model. The shared per-peer state is updated only if it exists.
void FfiModel::setConnectionType(const QString& peerId, bool s, bool d, const QString& streamType, bool byAddress) {
  cachedPeerData.secure = s;
  cachedPeerData.direct = d;
  cachedPeerData.streamType = streamType;
  cachedPeerData.byAddress = byAddress;
  secure = s;
  direct = d;
  if (auto* t = ConnectionTypeState::find(engine_, peerId)) {
    t->byAddress.set(byAddress);  // first: the type is known once the three below are
    t->setSecure(s);
    t->setDirect(d);
    t->setStreamType(streamType);
  }
}

void FfiModel::updatePermission(const QJsonObject& event, const QString& peerId) {
  // The old keyboard right is read before the loop overwrites it, so that its loss can be detected
  // further down.
  const bool old = keyboard();
  for (auto it = event.begin(); it != event.end(); ++it) {
    if (it.key() == QLatin1String("name") || it.key().isEmpty()) continue;
    // Only the text "true" grants a permission; a JSON boolean reads as an empty string here and
    // denies it. Permissions the event does not name keep their value.
    cachedPeerData.permissions[it.key()] = it.value().toString() == QLatin1String("true");
  }
  if (parent_.connType() == ConnType::defaultConn) {
    auto s = KeyboardEnabledState::find(engine_, peerId);
    if (!s.ok()) {
      qWarning().noquote() << QString::fromStdString(s.error());
      return;
    }
    s.value()->set(keyboard());
  }
  // Relative mouse mode is left only at the moment the keyboard right is lost, so repeated denials
  // do not show the toast again.
  if (old && !keyboard() && inRelativeMouseMode()) {
    if (hooks.leaveRelativeMouseMode) hooks.leaveRelativeMouseMode();
    handleToast(QJsonObject{{"type", "info"}, {"text", "rel-mouse-permission-lost-tip"}});
  }
  qInfo().noquote() << "updatePermission: " +
                           QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(cachedPeerData.permissions))
                                                 .toJson(QJsonDocument::Compact));
  emit permissionsChanged();
  emit changed();
}

// Replaces the whole map, where `updatePermission` merges single entries. `takeCachedSessionData`
// calls it before replaying the peer info.
void FfiModel::setPermissions(const QVariantMap& permissions, const QString& peerId) {
  cachedPeerData.permissions = permissions;
  if (parent_.connType() == ConnType::defaultConn) KeyboardEnabledState::trySet(engine_, peerId, keyboard());
  emit permissionsChanged();
  emit changed();
}

// Replays another window's data through the same handlers that live events use, which also refills
// this model's own `cachedPeerData`. The peer info is marked as cached, so resolutions, monitor
// restore and the spreading over screens are skipped.
void FfiModel::handleCachedPeerData(const CachedPeerData& data, const QString& peerId) {
  handleMsgBox(QJsonObject{{"type", "success"}, {"title", "Successful"}, {"text", "Connected, waiting for image..."},
                           {"link", ""}});
  updatePrivacyMode(peerId);
  setConnectionType(peerId, data.secure, data.direct, data.streamType, data.byAddress);
  // The session is sealed once: its key comes along, not again from the core.
  cachedPeerData.fingerprint = data.fingerprint;
  if (!data.fingerprint.isEmpty()) FingerprintState::trySet(engine_, peerId, data.fingerprint);
  handlePeerInfo(data.peerInfo, peerId, true);
  if (!data.lastCursorId.isEmpty()) {
    cachedPeerData.lastCursorId = data.lastCursorId;
    if (hooks.cursor) hooks.cursor("cursor_id", data.lastCursorId);
  }
}

void FfiModel::takeCachedSessionData(int fromWindow, bool closeSource, std::function<void()> failed) {
  const QString peerId = parent_.id();
  const QString arg = QString::fromUtf8(
      QJsonDocument(QJsonObject{{"id", peerId}, {"close", closeSource}}).toJson(QJsonDocument::Compact));
  // The answer may arrive after this model is destroyed, so the callback holds a guarded pointer
  // and tests it before touching `parent_`.
  QPointer<FfiModel> self(this);
  engine_.host().invokeMethod(
      fromWindow, QStringLiteral("get_cached_session_data"), arg, engine_.ownWindowId(),
      [self, peerId, failed = std::move(failed)](const QVariant& answer) {
        if (!self || self->parent_.closed()) return;
        const QString text = answer.toString();
        if (text.isEmpty()) {
          qWarning().noquote() << "Unreachable, the cached data is empty.";
          if (failed) failed();
          return;
        }
        const std::optional<CachedPeerData> data = CachedPeerData::fromString(text);
        if (data) {
          self->setPermissions(data->permissions, peerId);
          self->handleCachedPeerData(*data, peerId);
        }
        // Peer info the replay refuses leaves the view as undecoded as no data.
        if (!self) return;
        // Decoding alone is not enough: `handlePeerInfo` can still reject the content, and then
        // `isSet` stays false. The pointer is tested again just before because the replay runs
        // hooks and signals, which may end this model.
        if (!data || !self->pi.isSet) {
          qWarning().noquote() << "Unreachable, the cached data cannot be decoded.";
          if (failed) failed();
          return;
        }
        // The replay restores state but carries no picture, so the core is asked to refresh the
        // video and to send the display's initial messages again.
        const QByteArray sid = self->parent_.sessionIdBytes();
        sessionRefreshVideo(self->engine_, sid, self->pi.currentDisplay, self->pi.displaysCount());
        self->engine_.core().session_request_new_display_init_msgs(sid, self->pi.currentDisplay);
      });
}

// Peers older than 1.2.0 are left alone altogether. View-only forces the remote cursor to be
// shown; turning it off returns to the stored option. That shared state is written even when
// `viewOnly` itself does not change.
void FfiModel::setViewOnly(const QString& peerId, bool value) {
  if (versionCmp(engine_, pi.version, "1.2.0") < 0) return;
  ShowRemoteCursorState::trySet(
      engine_, peerId,
      value ? true
            : engine_.core().session_get_toggle_option_sync(parent_.sessionIdBytes(), "show-remote-cursor"));
  if (value != viewOnly) {
    viewOnly = value;
    emit changed();
  }
}

void FfiModel::setShowMyCursor(bool value) {
  if (value == showMyCursor) return;
  showMyCursor = value;
  emit changed();
}

// Makes sure the session uses a keyboard mode the peer session supports. If no mode in the order
// is supported, the current one stays.
void FfiModel::checkDesktopKeyboardMode() {
  const QByteArray sid = parent_.sessionIdBytes();
  const auto supported = [this, sid](const QString& m) {
    return engine_.core().session_is_keyboard_mode_supported(sid, m);
  };
  // The first supported mode of the order, unless the current one is supported.
  const auto choose = [this, sid, supported](bool own) {
    // For a session that supports only "translate" and "legacy", the longer order picks
    // "translate", while the short one skips it and picks "legacy".
    const QStringList order = own ? QStringList{"map", "legacy"} : QStringList{"map", "translate", "legacy"};
    for (const QString& m : order) {
      if (supported(m)) {
        engine_.core().session_set_keyboard_mode(sid, m);
        return;
      }
    }
  };
  // With this input source the mode is set from the short order without looking at the current
  // one.
  if (isInputSourceUx(engine_)) {
    choose(true);
    return;
  }
  engine_.core().session_get_keyboard_mode(
      sid, whileAlive<std::optional<QString>>([supported, choose](const std::optional<QString>& v) {
        const QString mode = v.value_or(QString());
        if (!mode.isEmpty() && supported(mode)) return;
        choose(false);
      }));
}

// Publishes the active privacy implementation for the peer, with an empty string meaning off. When
// the mode is on but no implementation is stored, a default key is used. The value may arrive
// after this function returns, hence the wrapper.
void FfiModel::updatePrivacyMode(const QString& peerId) {
  emit changed();
  const QByteArray sid = parent_.sessionIdBytes();
  if (!engine_.core().session_get_toggle_option_sync(sid, "privacy-mode")) {
    PrivacyModeState::trySet(engine_, peerId, QString());
    return;
  }
  engine_.core().session_get_option(
      sid, "privacy-mode-impl-key", whileAlive<std::optional<QString>>([this, peerId](const std::optional<QString>& v) {
        const QString value = v.value_or(QString());
        PrivacyModeState::trySet(engine_, peerId, value.isEmpty() ? QStringLiteral("privacy_mode_impl_mag") : value);
      }));
}

std::optional<QRectF> FfiModel::displaysRectShown() const { return displaysRect(pi.getCurDisplays(), false, pi.platform); }

void FfiModel::updateCurDisplay(bool updateCursorPos) {
  const auto r = displaysRectShown();
  // An unchanged rectangle stops everything below, including the sizes sent to the core. With no
  // rectangle to show, the last one stays in `rect`.
  if (!r || (rect && *rect == *r)) return;
  // The origin is compared before `rect` is overwritten. Going from a 1920x1080 display at (0,0)
  // to an equal one at (1920,0) sends a new origin; a size change in place does not, and only
  // refreshes the view.
  if ((!rect || rect->topLeft() != r->topLeft()) && hooks.cursor)
    hooks.cursor("display_origin", {{"x", r->left()}, {"y", r->top()}, {"update_cursor_pos", updateCursorPos}});
  rect = r;
  if (hooks.canvas) hooks.canvas("update_view_style", {{"refresh_mouse_pos", updateCursorPos}});
  updateSessionWidthHeight();
  if (inRelativeMouseMode() && hooks.input) hooks.input("pointer_lock_center", {});
}

// Tells the core the size of what is shown. Sides below 1 or above `kMaxDisplaySide` are never
// sent: a bad overall rectangle stops the whole update, a bad single display is just skipped.
void FfiModel::updateSessionWidthHeight() {
  if (!rect) return;
  const auto bad = [](double side) { return side < 1 || side > kMaxDisplaySide; };
  if (bad(rect->width()) || bad(rect->height())) {
    qWarning().noquote() << "invalid display size (" + QString::number(rect->width()) + "," +
                                QString::number(rect->height()) + ")";
    return;
  }
  const QByteArray sid = parent_.sessionIdBytes();
  const QList<Display> shown = pi.getCurDisplays();
  if (shown.size() == 1) {
    // A current display of -1 names no single display, so a lone shown display is reported as
    // number 0.
    const int d = pi.currentDisplay == -1 ? 0 : pi.currentDisplay;
    engine_.core().session_set_size(sid, d, shown[0].width, shown[0].height);
    return;
  }
  // With several displays shown, the position in the list serves as the display number.
  for (int i = 0; i < shown.size(); ++i) {
    if (bad(shown[i].width) || bad(shown[i].height)) continue;
    engine_.core().session_set_size(sid, i, shown[i].width, shown[i].height);
  }
}

void FfiModel::switchToNewDisplay(int display, const QString& peerId, bool updateCursorPos) {
  // The current display is set first because `updateCurDisplay` works out the rectangle from it.
  pi.currentDisplay = display;
  updateCurDisplay(updateCursorPos);
  CurrentDisplayState::trySet(engine_, peerId, display);
}

// Takes a display list that changed during the session. A malformed list is refused before the
// cache or `pi` is touched; an event without a list only refreshes the scroll style and emits
// `changed`.
void FfiModel::handleSyncPeerInfo(const QJsonObject& event, const QString& peerId) {
  if (event.contains("displays")) {
    const auto list = parseDisplays(event.value("displays").toString());
    if (!list) {
      qWarning() << "sync_peer_info with a malformed display list";
      return;
    }
    cachedPeerData.peerInfo["displays"] = event.value("displays");
    pi.displays = *list;
    emit displaysChanged();
    // -1 stays valid whatever the list's length. Otherwise the shown display may have vanished:
    // with display 2 current and two left, the index is out of range and the next branch chooses a
    // replacement.
    if (pi.currentDisplay == -1 || (pi.currentDisplay >= 0 && pi.currentDisplay < pi.displaysCount())) {
      updateCurDisplay();
    } else if (!pi.displays.isEmpty()) {
      msgBox(engine_, sessionId(), "custom-nook-nocancel-hasclose-info", "Prompt", "display_is_plugged_out_msg", "",
             dialogs_);
      // The primary display is preferred if it still exists, else display 0, which is present
      // because the list is not empty.
      const int next = pi.primaryDisplay >= 0 && pi.primaryDisplay < pi.displaysCount() ? pi.primaryDisplay : 0;
      engine_.core().session_switch_display(true, parent_.sessionIdBytes(), {next});
      // Without multi-session support, the current display is changed by `handleSwitchDisplay`
      // when its event arrives.
      if (pi.isSupportMultiUiSession) switchToNewDisplay(next, peerId);
    } else {
      msgBox(engine_, sessionId(), "nocancel-error", "Prompt", "No Displays", "", dialogs_);
    }
  }
  if (hooks.canvas) hooks.canvas("check_scroll_style", {});
  emit changed();
}

// Replaces one display's geometry and, for peers without multi-session support, also makes it the
// current display. The event is dropped if the number or one of the five required strings is
// missing.
void FfiModel::handleSwitchDisplay(const QJsonObject& event, const QString& peerId) {
  const auto d = parseInt(event.value("display"));
  if (!d) return;
  for (const char* k : {"x", "y", "width", "height", "cursor_embedded"}) {
    if (!event.value(k).isString()) return;
  }
  // The number indexes `pi.displays` below, so it has to lie within the list.
  if (*d < 0 || *d >= pi.displaysCount()) {
    qWarning().noquote() << "switch_display to display" << *d << "outside the list of" << pi.displaysCount();
    return;
  }
  if (pi.currentDisplay != -1) {
    // When several sessions share the peer, an event for a display other than this session's own
    // is ignored.
    if (engine_.core().peer_get_sessions_count(peerId, connTypeCode(parent_.connType())) > 1 &&
        *d != pi.currentDisplay)
      return;
    if (!pi.isSupportMultiUiSession) pi.currentDisplay = *d;
  }
  Display nd;
  bool ok = false;
  if (double v = event.value("x").toString().toDouble(&ok); ok) nd.x = v;
  if (double v = event.value("y").toString().toDouble(&ok); ok) nd.y = v;
  if (int v = event.value("width").toString().toInt(&ok); ok) nd.width = v;
  if (int v = event.value("height").toString().toInt(&ok); ok) nd.height = v;
  nd.cursorEmbedded = event.value("cursor_embedded").toString().toInt() == 1;
  // The original size is optional; -1 marks it as unknown.
  nd.originalWidth = parseInt(event.value("original_width")).value_or(-1);
  nd.originalHeight = parseInt(event.value("original_height")).value_or(-1);
  // The scale is taken from the old entry, so it must be read before the next line overwrites that
  // entry.
  nd.scale = pi.scaleOfDisplay(*d);
  pi.displays[*d] = nd;
  emit displaysChanged();
  // A peer with multi-session support can report a display this session does not show; its entry
  // is updated, but the view and the resolutions stay as they are.
  const bool own = !pi.isSupportMultiUiSession || *d == pi.currentDisplay;
  if (own) updateCurDisplay();
  if (!pi.isSupportMultiUiSession) CurrentDisplayState::trySet(engine_, peerId, *d);
  if (own) handleResolutions(event.value("resolutions").toString());
  emit changed();
}

void FfiModel::handleFollowCurrentDisplay(const QJsonObject& event, const QString& peerId) {
  // A session whose current display is -1 does not follow the peer's single display.
  if (event.contains("display_idx") && pi.currentDisplay != -1) {
    const auto d = parseInt(event.value("display_idx"));
    if (!d) return;
    pi.currentDisplay = *d;
    CurrentDisplayState::trySet(engine_, peerId, *d);
    engine_.core().session_switch_display(true, parent_.sessionIdBytes(), {*d});
  }
  emit changed();
}

void FfiModel::handleResolutions(const QString& value) {
  // Text that cannot be parsed keeps the resolutions already known.
  if (auto r = parseResolutions(value)) pi.resolutions = *r;
}

// Merges new additions into the known ones. The two virtual display entries are special: leaving
// one out of the object means it is gone, whereas other missing keys keep their values. Empty text
// removes just these two.
void FfiModel::handlePlatformAdditions(const QJsonObject& event) {
  if (!event.contains("platform_additions")) return;
  const QString t = event.value("platform_additions").toString();
  static const char* kVirtual[] = {"veltrano_virtual_displays", "amyuni_virtual_displays"};
  if (t.isEmpty()) {
    for (const char* k : kVirtual) pi.platformAdditions.remove(k);
  } else {
    QJsonParseError err{};
    const auto doc = QJsonDocument::fromJson(t.toUtf8(), &err);
    if (doc.isObject()) {
      const QVariantMap m = doc.object().toVariantMap();
      for (auto it = m.begin(); it != m.end(); ++it) pi.platformAdditions[it.key()] = it.value();
      for (const char* k : kVirtual)
        if (!m.contains(k)) pi.platformAdditions.remove(k);
    } else {
      qWarning().noquote() << "Failed to decode platformAdditions " + err.errorString();
    }
  }
  // Stored as text because `handlePeerInfo` reads this field as a string during a replay. It is
  // written from the merged map, so the replay gets the full set rather than the last change.
  cachedPeerData.peerInfo["platform_additions"] = QString::fromUtf8(
      QJsonDocument(QJsonObject::fromVariantMap(pi.platformAdditions)).toJson(QJsonDocument::Compact));
}

void FfiModel::cancelPendingMonitorRestore() {
  cancelTimer(monitorRestoreTimer_);
  pendingMonitorRestore.reset();
}

void FfiModel::applyPendingMonitorRestore() {
  // The choice is copied first, since cancelling clears it. Clearing before acting also means that
  // the timer and the first frame cannot both apply the same restore.
  const std::optional<int> p = pendingMonitorRestore;
  cancelPendingMonitorRestore();
  // The index is checked again because the display list may have changed while the restore was
  // pending.
  if (!p || parent_.closed() || !pi.validDisplayIndex(*p)) return;
  engine_.core().session_switch_display(true, parent_.sessionIdBytes(), {*p});
  switchToNewDisplay(*p, parent_.id());
}

void FfiModel::onFirstFrame() {
  // Later frames stop here until `showDisplays` sets the flag again, so the work below runs once
  // per connection rather than for each frame.
  if (!waitForFirstImage) return;
  waitForFirstImage = false;
  dialogs_.dismissByTag(sessionId() + "-waiting-for-image");
  cancelTimer(waitForImageTimer_);
  applyPendingMonitorRestore();
}

}  // namespace veltrano::ui
