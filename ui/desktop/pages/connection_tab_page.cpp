/*
 * Runs a window of session tabs, pairing each tab in the controller with a page in pages_ under
 * the same key. Tabs come from the start arguments or from a method call of another window, and
 * both ways go through addTab(). Removing a tab reports back to onRemoveId(), which destroys the
 * page and, after the last tab, starts asking the window to close. User closes pass through the
 * audit question first, while a tab handed to another window skips it. Deferred steps run on the
 * engine's clock and are either cancelled by the destructor or guarded by alive_.
 */
#include "ui/desktop/pages/connection_tab_page.hpp"

#include <QDebug>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include "ui/common/audit_dialogs.hpp"
#include "ui/common/host_window.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/session_action_dialogs.hpp"
#include "ui/models/shared_utils.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/url_links.hpp"
#include "ui/common/window_frames.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/models/toolbar_state.hpp"
#include "ui/desktop/widgets/tabbar/close_confirm_dialog.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/session_calls.hpp"
#include "ui/common/state_global.hpp"

namespace veltrano::ui {

// The callbacks are set in a deliberate order: selection and display lookup before the first tab
// is added, so that they are in place for it, and the window's method handler last, when the rest
// is ready to answer.
ConnectionTabPage::ConnectionTabPage(UiEngine& engine, QVariantMap params, PageFactory factory, Kind kind)
    : engine_(engine), params_(std::move(params)), factory_(std::move(factory)), kind_(kind),
      tabs_(std::make_unique<DesktopTabController>(engine, kind == Kind::viewCamera ? DesktopTabType::viewCamera
                                                                                   : DesktopTabType::remoteScreen)) {
  // Camera windows use the remoteScreen key too, and the destructor erases that same key.
  putInstance(engine_, tabControllerKey(DesktopTabType::remoteScreen), tabs_.get());
  RemoteCountState::init(engine_);
  tryMoveToScreenAndSetFullscreen(engine_, parseParamScreenRect(params_));
  tabs_->onSelected = [this](const QString& key) {
    if (SessionPage* p = page(key))
      p->ffiModel().calls().makeCurrent();
    if (QWidget* w = engine_.window()) w->setWindowTitle(windowTitleOf(key));
    UnreadChatCountState::trySet(engine_, key, 0);
  };
  // "active_display_session": a tab answers only for its own kind of page.
  tabs_->currentDisplayOf = [this](QWidget* w, bool isCamera) -> std::optional<int> {
    // No answer is not the same as display 0: a window of the other kind returns nothing, so it
    // cannot be taken for a match.
    if (isCamera != (kind_ == Kind::viewCamera)) return std::nullopt;
    for (const auto& [key, p] : pages_) {
      if (p && p->widget() == w) return p->ffiModel().pi.currentDisplay;
    }
    return std::nullopt;
  };
  // Without an id the window starts with no tab and waits for a method call to bring one.
  if (params_.contains("id")) {
    addTab(params_);
    updateRemoteCount();
  }
  tabs_->onRemoved = [this](int, const QString& key) { onRemoveId(key); };
  // A window closed as a whole empties its tabs without reporting each
  // removal: the pages left without a tab end their sessions, after the
  // event that emptied them.
  QObject::connect(tabs_.get(), &DesktopTabController::changed, tabs_.get(), [this] {
    // A pending timer blocks a second one, so a burst of change signals leads to a single cleanup.
    if (tabs_->length() > 0 || pages_.empty() || dropTimer_) return;
    dropTimer_ = engine_.clock->after(0, [this] {
      dropTimer_ = 0;
      // The tabs are looked up again when the timer fires, so a page whose tab was added in the
      // meantime is kept.
      std::erase_if(pages_, [this](const auto& p) { return tabs_->indexOf(p.first) < 0; });
    });
  });
  engine_.host().setMethodHandler(windowId(), [this](const QString& m, const QVariant& a, int from) {
    return handleMethod(m, a, from);
  });
}

// Both timers capture this without a guard, so they must be cancelled here. The callbacks are
// emptied because pages_ is declared after tabs_ and is therefore destroyed first, and the
// controller must not call into it after that.
ConnectionTabPage::~ConnectionTabPage() {
  if (closeTimer_) engine_.clock->cancel(closeTimer_);
  if (dropTimer_) engine_.clock->cancel(dropTimer_);
  engine_.host().setMethodHandler(windowId(), {});
  tabs_->onRemoved = {};
  tabs_->onSelected = {};
  tabs_->currentDisplayOf = {};
  engine_.instanceStore.erase(tabControllerKey(DesktopTabType::remoteScreen));
}

QString ConnectionTabPage::windowTitleOf(const QString& key) const {
  const QString title = getWindowNameWithId(engine_, key, std::nullopt);
  // A window of one display says which: the windows of a session's displays
  // read apart in the window manager's list.
  const int display = params_.value("display", -1).toInt();
  // Applies only to the tab the window was opened with; other tabs keep the plain title. Displays
  // count from 0, so display 1 reads "Display 2".
  if (display < 0 || params_.value("id").toString() != key) return title;
  return title + " - " + translate(engine_, "Display") + " " + QString::number(display + 1);
}

// The pointer is borrowed from pages_ and ends with the page's entry there. Null means that the
// key has no page, which can be so even while a tab exists.
SessionPage* ConnectionTabPage::page(const QString& key) const {
  auto it = pages_.find(key);
  return it == pages_.end() ? nullptr : it->second.get();
}

// Leaves the window as it was when the session id is malformed or the factory gives no page. A
// peer has at most one tab here, since its id is the key.
void ConnectionTabPage::addTab(const QVariantMap& params) {
  const QString id = params.value("id").toString();
  // A missing session id is fine; only one that is given but does not parse as a UUID is refused.
  if (params.contains("session_id") && QUuid(params.value("session_id").toString()).isNull()) {
    qWarning().noquote() << "Invalid session id for" << id;
    return;
  }
  ConnectionTypeState::init(engine_, id);
  if (tabs_->indexOf(id) >= 0) {
    // The peer has its tab already: select it; no second session.
    initSharedStates(engine_, id);
    tabs_->jumpToByKey(id);
    return;
  }
  // A page left from a window closed whole goes before its successor takes
  // its place (and its id) in the window's instances.
  pages_.erase(id);
  std::unique_ptr<SessionPage> p = factory_ ? factory_(params) : nullptr;
  if (!p) return;
  QWidget* w = p->widget();
  // Stored before the tab is added, so that a selection callback fired by add() already finds the
  // page.
  pages_[id] = std::move(p);
  TabInfo tab;
  tab.key = id;
  tab.label = id;
  tab.closable = true;
  // The close button only asks. The page itself goes later, when the controller reports the
  // removal to onRemoveId().
  tab.onClose = [this, id] { closeTab(id); };
  tab.page = w;
  tabs_->add(std::move(tab));
}

// Calls back with true when the close was cancelled, so callers go on only on false.
void ConnectionTabPage::auditCloseCancelled(const QString& key, std::function<void(bool)> done) {
  desktopTryShowTabAuditDialogCloseCancelled(
      key, *tabs_,
      [this](const TabInfo& t) -> std::optional<AuditSession> {
        // The page is looked up when it is asked for, not captured, so a page gone by then gives
        // no session.
        SessionPage* p = page(t.key);
        if (!p) return std::nullopt;
        FfiModel& m = p->ffiModel();
        return AuditSession{engine_, m.dialogs(), p->ffi().sessionIdBytes(), t.key, m.ownHttp};
      },
      std::move(done));
}

// The answer works on the controller alone and does not capture this, which is why a guarded
// pointer to the controller is enough.
void ConnectionTabPage::closeTab(const QString& key) {
  QPointer<DesktopTabController> tabs(tabs_.get());  // the answer may come after the window is gone
  auditCloseCancelled(key, [tabs, key](bool cancelled) {
    if (!cancelled && tabs) tabs->closeBy(key);
  });
}

// Takes the tabs from the end and reads the length anew each time, so it relies on remove()
// shortening the list at once. The last removal starts the closing of the window through
// onRemoveId().
void ConnectionTabPage::removeAll() {
  // One by one, so that each removal is reported.
  while (tabs_->length() > 0) tabs_->remove(tabs_->length() - 1);
}

// Runs once the tab is out of the controller, so a length of 0 means that this was the last one.
// Erasing the page destroys it and invalidates pointers obtained from page().
void ConnectionTabPage::onRemoveId(const QString& key) {
  if (tabs_->length() == 0) loopCloseWindow(0);
  ConnectionTypeState::remove(engine_, key);
  pages_.erase(key);
  updateRemoteCount();
}

// Asks the window to close and repeats this while it stays visible. Rounds 0 to 19 each send one
// request 100 ms apart, so the last goes out after about 1.9 seconds, and round 20 gives up. A tab
// added in between ends the loop, so the window is kept for it.
void ConnectionTabPage::loopCloseWindow(int round) {
  closeTimer_ = 0;
  if (round >= kLoopCloseRounds || tabs_->length() > 0) return;
  QWidget* w = engine_.window();
  if (!w || !w->isVisible()) return;
  engine_.host().platformCall("close", {{"windowId", windowId()}});
  closeTimer_ = engine_.clock->after(kLoopCloseMs, [this, round] { loopCloseWindow(round + 1); });
}

// Counts tabs, not pages, so a page still waiting for the drop timer is left out.
void ConnectionTabPage::updateRemoteCount() {
  if (auto* c = RemoteCountState::find(engine_)) c->set(tabs_->length());
}

// Passes on the two steps that need this class: the audit question for a tab, and the removal of
// all tabs one by one.
void ConnectionTabPage::handleWindowCloseButton(std::function<void(bool)> done) {
  closeTabbedWindow(
      engine_, *tabs_,
      [this](const QString& key, std::function<void(bool)> next) { auditCloseCancelled(key, std::move(next)); },
      [this] { removeAll(); }, std::move(done));
}

// Dispatches on the method name. A name that is not handled gives back an invalid QVariant, and
// each kind of window accepts only its own method for opening a tab.
QVariant ConnectionTabPage::handleMethod(const QString& method, const QVariant& arg, int fromWindowId) {
  const bool camera = kind_ == Kind::viewCamera;
  // The arguments go through redactText() before they reach the log, so keep it around anything
  // added here.
  qInfo().noquote() << (camera ? "[View Camera Page] call " : "[Remote Page] call ") + method + " with args " +
                           redactText(arg.toString()) + " from window " + QString::number(fromWindowId);
  QVariant reply;
  // Parsed only by the branches that need it. Malformed JSON gives an empty object, so its fields
  // read as an empty string, 0 or false.
  const auto object = [&] { return QJsonDocument::fromJson(arg.toString().toUtf8()).object(); };
  if (method == (camera ? "new_view_camera" : "new_remote_desktop")) {
    const QVariantMap p = object().toVariantMap();
    // Must be read before addTab() below, as the deferred step needs to know whether the window
    // was empty when the call came.
    const int before = tabs_->length();
    // Runs after addTab() at the end of this branch, so the window is moved with its new tab
    // already in it. The weak pointer covers a page destroyed before then.
    engine_.clock->after(0, [this, alive = std::weak_ptr<int>(alive_), before, p, camera] {
      if (alive.expired()) return;
      // Full screen is left first, so that the placing below acts on a normal window.
      if (engine_.stateGlobal().isFullscreen()) engine_.stateGlobal().setFullscreen(false, false);
      const WindowType type = camera ? WindowType::ViewCamera : WindowType::RemoteDesktop;
      // A tab asked for on a given screen takes that screen in full screen,
      // whatever the window held; otherwise only a window that held no tab
      // (a hidden one taken again) goes where the peer's window was.
      if (const auto screen = parseParamScreenRect(p)) {
        tryMoveToScreenAndSetFullscreen(engine_, screen);
      } else if (before == 0) {
        placeSessionWindow(engine_, windowId(), type, p);
      }
      // Deferred once more, so the window is raised only after the move above has been issued.
      engine_.clock->after(0, [this, alive] {
        if (!alive.expired()) windowOnTop(engine_, windowId());
      });
    });
    addTab(p);
  } else if (method == "onDestroy") {
    removeAll();
  } else if (method == "rebuild") {
    engine_.reloadCurrentWindow();
  } else if (method == "active_session") {
    const bool found = tabs_->jumpToByKey(arg.toString());
    if (found) windowOnTop(engine_, windowId());
    return found;
  } else if (method == "active_display_session") {
    const QJsonObject o = object();
    const bool found = tabs_->jumpToByKeyAndDisplay(o.value("id").toString(), o.value("display").toInt(), camera);
    if (found) windowOnTop(engine_, windowId());
    return found;
  } else if (method == "get_remote_list") {
    QStringList keys;
    for (const auto& t : tabs_->tabs()) keys << t.key;
    return keys.join(",");
  } else if (method == "get_session_id_list") {
    QStringList out;
    // Each entry is "key,session" and entries are joined by ";", as in "a,s1;b,s2". A tab without
    // a page is left out.
    for (const auto& t : tabs_->tabs()) {
      if (SessionPage* p = page(t.key)) out << t.key + "," + p->sessionId();
    }
    return out.join(";");
  } else if (method == "get_cached_session_data") {
    const QJsonObject o = object();
    const QString id = o.value("id").toString();
    SessionPage* p = page(id);
    if (!p) {
      qWarning().noquote() << "Failed to get cached session data: no tab " + id;
    } else {
      // The data is copied into the reply before the close, because closing the tab destroys the
      // page that p points to.
      reply = p->ffiModel().cachedPeerData.toString();
      if (o.value("close").toBool()) {
        // Has to come before closeBy(): the page's destruction would otherwise end the core
        // session that the other window is taking over. The close is direct, with no audit
        // question, since the session goes on.
        p->releaseForTabTransfer();
        tabs_->closeBy(id);
      }
    }
  } else if (method == "remote_window_coords") {
    // The length is tested first because the selected index is used to subscript the tab list,
    // which an empty window does not allow.
    SessionPage* p = tabs_->length() > 0 ? page(tabs_->tabs()[static_cast<size_t>(tabs_->selected())].key) : nullptr;
    if (p && p->ffiModel().displaysRectShown()) {
      if (auto c = p->windowCoords()) reply = *c;
    }
  } else if (method == "set_fullscreen") {
    engine_.stateGlobal().setFullscreen(arg.toString() == "true");
  }
  if (method != "get_remote_list" && method != "get_session_id_list") updateRemoteCount();
  return reply;
}

// Built from the page's state at the time of the call, so make it anew for each opening. Some
// actions hold the bare page pointer and may run only while that page exists. A key without a page
// gives an empty menu.
std::vector<ConnectionTabPage::MenuEntry> ConnectionTabPage::tabMenu(const QString& key) {
  std::vector<MenuEntry> out;
  SessionPage* p = page(key);
  if (!p) return out;
  FfiModel& m = p->ffiModel();
  const QString sid = p->sessionId();
  out.push_back({p->toolbar().hide() ? "Show Toolbar" : "Hide Toolbar", [p, sid] { p->toolbar().switchHide(sid); }});
  // A lone tab already has a window to itself, so moving it is offered only from two tabs up.
  if (tabs_->length() > 1) {
    out.push_back({"Move tab to new window", [this, key, sid] {
                     // Window 0 receives "window,key,session,type", for example
                     // "3,a,s1,RemoteDesktop". The last three go in through one arg() call, so a
                     // percent sign in a key is not taken for a placeholder.
                     engine_.host().invokeMethod(0, "move_tab_to_new_window",
                                                 QString("%1,%2,%3,%4")
                                                     .arg(windowId())
                                                     .arg(key, sid,
                                                          kind_ == Kind::viewCamera ? "ViewCamera" : "RemoteDesktop"),
                                                 windowId());
                   }});
  }
  // A missing restart permission counts as granted; only an explicit false hides the entry.
  if (kind_ != Kind::viewCamera && m.permissions().value("restart", true).toBool() &&
      QStringList{"Linux", "Windows", "Mac OS"}.contains(m.pi.platform)) {
    out.push_back({"Restart remote device", [this, p, key] {
                     FfiModel& fm = p->ffiModel();
                     showRestartRemoteDevice({engine_, fm.dialogs(), p->ffi().sessionIdBytes(), p->sessionId()}, key,
                                             fm.pi.username, fm.pi.hostname);
                   }});
  }
  if (kind_ != Kind::viewCamera && m.keyboard() && !m.viewOnly) {
    // Copied into the actions by value, so these two entries do not depend on the page pointer.
    const SessionCalls calls = m.calls();
    out.push_back({"Insert Lock", [calls] { calls.lockScreen(); }});
    // Offered for a Linux peer regardless of the flag, and for other platforms only when
    // sasEnabled is set.
    if (m.pi.platform == "Linux" || m.pi.sasEnabled)
      out.push_back({"Insert Ctrl + Alt + Del", [calls] { calls.ctrlAltDel(); }});
  }
  out.push_back({QString(), {}});  // the divider
  out.push_back({"Copy Fingerprint", [this, key] {
                   auto fp = FingerprintState::find(engine_, key);
                   // The fingerprint is read at the click, not when the menu is built. Without a
                   // stored state an empty string is passed on.
                   onCopyFingerprint(engine_, fp.ok() ? fp.value()->value() : QString());
                 }});
  out.push_back({"Close", [this, key] { closeTab(key); }});
  return out;
}

QString ConnectionTabPage::tooltipOf(const QString& key) { return connectionToolTipText(engine_, key); }

ConnectionIcon* ConnectionTabPage::connectionIcon(const QString& key, QWidget* parent) {
  return page(key) ? makeConnectionIcon(engine_, key, parent) : nullptr;
}

}  // namespace veltrano::ui
