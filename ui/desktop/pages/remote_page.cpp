#include "ui/desktop/pages/remote_page.hpp"

#include <QDebug>
#include <QApplication>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <utility>

#include "ui/common/dialog_manager.hpp"
#include "ui/desktop/widgets/draggable.hpp"
#include "ui/common/instance_store.hpp"
#include "ui/common/msgbox.hpp"
#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/wakelock_manager.hpp"
#include "ui/models/input/wayland_keyboard_dialog.hpp"
#include "ui/desktop/pages/remote_page_input.hpp"
#include "ui/desktop/widgets/kb_layout_type_chooser.hpp"
#include "ui/desktop/widgets/remote/mobile_actions.hpp"
#include "ui/models/input/input_model.hpp"
#include "ui/desktop/widgets/remote/remote_image_view.hpp"
#include "ui/models/canvas_model.hpp"
#include "ui/models/cursor_model.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/models/image_model.hpp"
#include "ui/models/peer_states.hpp"
#include "ui/models/quality_monitor_model.hpp"
#include "ui/models/session_calls.hpp"
#include "ui/models/session_event_dispatch.hpp"
#include "ui/common/state_global.hpp"
#include "ui/models/texture_model.hpp"

namespace veltrano::ui {
namespace {

// Within this of a privacy-mode toggle the page's dialogs stay.
constexpr qint64 kPrivacyToggleGuardMs = 3000;
constexpr const char* kCloseOnDisposeTag = "close_session_on_dispose";

AppLifecycle lifecycleOf(Qt::ApplicationState s) {
  switch (s) {
    case Qt::ApplicationActive: return AppLifecycle::resumed;
    case Qt::ApplicationInactive: return AppLifecycle::inactive;
    case Qt::ApplicationHidden: return AppLifecycle::hidden;
    case Qt::ApplicationSuspended: return AppLifecycle::paused;
  }
  return AppLifecycle::resumed;
}

}  // namespace

std::map<QString, bool>& closeSessionOnDispose(UiEngine& engine) {
  auto* m = findInstance<std::map<QString, bool>>(engine, kCloseOnDisposeTag);
  if (m == nullptr) {
    auto made = std::make_shared<std::map<QString, bool>>();
    m = made.get();
    putInstance(engine, kCloseOnDisposeTag, made);
  }
  return *m;
}

std::map<QString, bool>& cameraCloseSessionOnDispose(UiEngine& engine) {
  auto* m = findInstance<std::map<QString, bool>>(engine, "camera_close_session_on_dispose");
  if (m == nullptr) {
    auto made = std::make_shared<std::map<QString, bool>>();
    m = made.get();
    putInstance(engine, "camera_close_session_on_dispose", made);
  }
  return *m;
}

RemotePage::RemotePage(UiEngine& engine, Args args)
    : engine_(engine), args_(std::move(args)), toolbar_(engine) {
  initSharedStates(engine_, args_.id);
  ConnectionTypeState::init(engine_, args_.id);
  if (!args_.isViewCamera) {
    // The core's keyboard hook starts with the first remote page; the source it settles on is the one in force.
    initInputSource(engine_);
    engine_.stateGlobal().getInputSource(true);
  }
  root_ = new QWidget();
  root_->setObjectName("remote_page");
  session_ = std::make_unique<SessionController>(engine_, args_.sessionId.value_or(QUuid::createUuid()));
  dialogs_ = &session_->dialogs();
  ffi_ = &session_->ffi();
  model_ = &session_->model();
  image_ = std::make_unique<ImageModel>(engine_, *ffi_, *model_);
  textures_ = std::make_unique<TextureModel>(engine_, *ffi_, *model_);
  cursor_ = std::make_unique<CursorModel>(engine_, *ffi_, *model_);
  canvas_ = std::make_unique<CanvasModel>(engine_, *ffi_, *model_);
  cursors_ = std::make_unique<CustomCursorRegistry>();
  recording_ = std::make_unique<RecordingModel>();
  quality_ = std::make_unique<QualityMonitorModel>();
  lifecycle_ = lifecycleOf(QGuiApplication::applicationState());

  view_ = new RemoteImageView({engine_, *ffi_, *model_, *image_, *textures_, *cursor_, *canvas_, *cursors_});
  view_->setViewCamera(args_.isViewCamera);
  view_->installEventFilter(this);
  auto* overlay = new BlockableOverlay(view_, root_);
  overlay_ = overlay;
  overlay->setObjectName("remote_overlay");
  overlay->installEventFilter(this);
  // Clicks on the monitor still reach the session, but it is no part of the image.
  qualityMonitor_ = new QualityMonitor(*quality_, overlay);
  qualityMonitor_->installEventFilter(this);
  connect(quality_.get(), &QualityMonitorModel::changed, this, [this] { placeFloatingViews(); });
  toolbarLayer_ = new QWidget(overlay);  // the toolbar layer stays empty until the toolbar comes
  toolbarLayer_->setObjectName("remote_toolbar_layer");
  toolbarLayer_->setAttribute(Qt::WA_TransparentForMouseEvents);
  toolbarLayer_->hide();
  auto* lay = new QVBoxLayout(root_);
  lay->setContentsMargins(0, 0, 0, 0);
  lay->addWidget(overlay);
  dialogs_->setOverlayHost(root_);
  root_->installEventFilter(this);

  wireModels();
  putInstance(engine_, args_.id, ffi_);
  image_->addCallbackOnFirstImage([this](const QString&) { onFirstImage(); });
  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState s) { didChangeAppLifecycleState(lifecycleOf(s)); });

  FFI::Start start;
  start.password = args_.password.value_or(QString());
  start.isSharedPassword = args_.isSharedPassword;
  start.forceRelay = args_.forceRelay;
  start.loginMethod = args_.loginMethod;
  start.switchUuid = args_.switchUuid;
  start.tabWindowId = args_.tabWindowId;
  start.display = args_.display;
  start.displays = args_.displays;
  start.isViewCamera = args_.isViewCamera;
  start.connToken = args_.connToken;
  attached_ = session_->start(args_.id, start);
  // A display opened in a window of its own shows that display.
  if (attached_ && args_.tabWindowId && args_.display) model_->pi.currentDisplay = *args_.display;
  image_->updateUserTextureRender();
  const SessionCalls calls = model_->calls();
  // The toggles the core keeps for the session, read once the page is up.
  ShowRemoteCursorState::trySet(engine_, args_.id, calls.toggleOptionSync("show-remote-cursor"));
  PeerBoolOption::trySet(engine_, args_.id, calls.toggleOptionSync("zoom-cursor"));
  // A camera picture has no remote cursor painted over it.
  view_->setShowRemoteCursor(!args_.isViewCamera && ShowRemoteCursorState::find(engine_, args_.id).value()->value());
  wakelockManager(engine_).enable(wakelockKey_);
  updateEventListener(*model_, args_.id);
  checkShowQualityMonitor();
  connect(dialogs_, &OverlayDialogManager::mobileActionsVisibleChanged, this, [this] { updateMobileActions(); });
  dialogs_->loadMobileActionsOverlayVisible();
  model_->hooks.relativeMouseModeOff = [this] { cancelPointerLockTimer(); };
  if (args_.installInput) args_.installInput(*this);
  if (args_.installToolbar) args_.installToolbar(*this);
  if (args_.tabController && !args_.isViewCamera)  // a camera page follows no tab state
    connect(args_.tabController.data(), &DesktopTabController::changed, this, [this] { onTabSelected(isSelectedTab()); });
  QTimer::singleShot(0, this, [this] { afterFirstFrame(); });
  rebuildBody();
}

bool RemotePage::isSelectedTab() const {
  if (args_.isSelectedTab) return args_.isSelectedTab();
  const DesktopTabController* t = args_.tabController.data();
  if (t == nullptr) return true;
  const int i = t->selected();
  return i >= 0 && i < t->length() && t->tabs()[static_cast<size_t>(i)].key == args_.id;
}

void RemotePage::afterFirstFrame() {
  UiEngine* e = &engine_;
  // An image already shown would never take the box away again, and a box
  // that came before this first turn (the error of a peer that refused at
  // once) stays uncovered: it is what the session has to say.
  if (!imageReady_ && dialogs_->tags().isEmpty())
    dialogs_->showLoading(translate(engine_, "Connecting..."), [e] { closeConnection(*e); });
  if (args_.tabController && args_.tabController->onSelected) args_.tabController->onSelected(args_.id);
  if (args_.tabWindowId) takeMovedSession();
}

bool RemotePage::awaitsHandOver() const { return args_.tabWindowId.has_value() && !model_->pi.isSet; }

void RemotePage::takeMovedSession() {
  // Without the other window's data this view would wait for a peer info
  // that never comes again: it says so and its OK closes the tab.
  std::weak_ptr<bool> alive = alive_;
  auto failed = [this, alive] {
    if (alive.expired()) return;
    msgBox(engine_, sessionId(), "error", "Connection Error", "The session could not be moved to this window.", "",
           *dialogs_);
  };
  if (!attached_) {
    failed();
    return;
  }
  model_->takeCachedSessionData(*args_.tabWindowId, !args_.display.has_value(), failed);
}

void RemotePage::wireModels() {
  connect(model_, &FfiModel::changed, this, [this] { rebuildBody(); });
  // A tab moved here gets the picture at once, its peer's information only
  // from the other window: a frame before that has no displays to be laid
  // out in; it waits, unacknowledged, until the information is there.
  ffi_->onFrame = [this](int display, qsizetype) {
    if (awaitsHandOver()) {
      heldFrames_.insert(display);
      return;
    }
    image_->onFrame(display);
  };
  ffi_->onTexture = [this](int display, bool gpu) {
    if (awaitsHandOver()) {
      heldTextures_.insert(display);
      return;
    }
    textures_->setTextureType(display, gpu);
    image_->onFirstFrame();
    image_->prepareForTexture();
    rebuildBody();
    view_->relayout();
  };
  ffi_->onCursorImage = [this](const QVariantList& item) {
    model_->cachedPeerData.lastCursorId = QJsonObject{{"id", QJsonValue::fromVariant(item.value(1))}};
    cursor_->onCursorItem(item);
  };
  model_->hooks.image = [this](const QString& name, const QJsonObject& e) {
    if (name == QLatin1String("use_texture_render")) image_->setUseTextureRender(e.value("v").toString() == "Y");
    else if (name == QLatin1String("reset_image")) image_->update(std::nullopt);
  };
  model_->hooks.cursor = [this](const QString& name, const QJsonObject& e) {
    // A shape the core now keeps: fetched when it is the one shown.
    if (name == QLatin1String("cursor_data")) {
      cursor_->onShapeKept(e.value("id").toString());
    } else if (name == QLatin1String("cursor_id")) {
      cursor_->setId(e.value("id").toString());
      cursor_->updateCursorId();
    } else if (name == QLatin1String("cursor_position")) {
      cursor_->updateCursorPosition(e);
    } else if (name == QLatin1String("display_origin")) {
      cursor_->updateDisplayOrigin(e.value("x").toDouble(), e.value("y").toDouble(),
                                   e.value("update_cursor_pos").toBool(true));
    }
  };
  model_->hooks.recording = [this](const QString& name, const QJsonObject& e) {
    if (name == QLatin1String("record_status")) recording_->updateStatus(e.value("start").toString() == "true");
  };
  model_->hooks.elevation = [this](const QString& name, const QJsonObject& e) {
    if (name == QLatin1String("peer_info")) elevation_.onPeerInfo(model_->pi.platform, model_->pi.sasEnabled);
    else if (name == QLatin1String("portable_service_running")) elevation_.serviceRunning = e.value("running").toString() == "true";
  };
  model_->hooks.quality = [this](const QString& name, const QJsonObject& e) {
    if (name != QLatin1String("update_quality_status")) return;
    quality_->updateQualityStatus(e, {model_->pi.isSet, model_->pi.currentDisplay,
                                      static_cast<int>(model_->pi.displays.size())});
  };
  model_->hooks.canvas = [this](const QString& name, const QJsonObject& e) {
    // New peer info may change the displays: the bars settle on their new
    // range after the new picture comes, so the fractions are read again then.
    if (name == QLatin1String("check_scroll_style")) canvas_->tryUpdateScrollStyle(300);
    if (name != QLatin1String("update_view_style")) return;
    const bool refresh = e.value("refresh_mouse_pos").toBool(true);
    if (e.value("reload").toBool()) {
      canvas_->reloadViewStyle(refresh);
    } else {
      canvas_->updateViewStyle(refresh);
    }
  };
  cursor_->resetCanvasOffset = [this] { canvas_->resetOffset(); };
  cursor_->sendMouseMove = [this](double x, double y) {
    if (ffi_->input != nullptr) ffi_->input->moveMouse(x, y);
  };
  image_->prepareFirstImage = [this](std::function<void()> done) {
    canvas_->readStyles([this, done] {
      cursor_->initializeCursorAndCanvas();
      done();
    });
  };
  view_->imageSurface()->onEnter = [this] { enterView(); };
  view_->imageSurface()->onLeave = [this] { leaveView(); };
  view_->imageSurface()->onPointerDown = [this] { onPointerDown(); };
  view_->imageSurface()->onFocus = [this](bool f) { onFocusChange(f); };
  view_->onViewSize = [this](QSize s) {
    if (model_->hooks.updateImageWidgetSize) model_->hooks.updateImageWidgetSize(s.width(), s.height());
  };
  if (auto s = ShowRemoteCursorState::find(engine_, args_.id); s.ok()) {
    std::weak_ptr<bool> alive = alive_;
    s.value()->listen([this, alive](const bool& v) {
      if (!alive.expired()) view_->setShowRemoteCursor(v && !args_.isViewCamera);
    });
  }
  if (auto s = RemoteCursorMovedState::find(engine_, args_.id); s.ok()) {
    std::weak_ptr<bool> alive = alive_;
    s.value()->listen([this, alive](const bool&) {
      if (!alive.expired()) view_->relayout();
    });
  }
}

void RemotePage::detachFromWidgets() {
  // The widgets and the window may still send while they go (focus moves,
  // the window deactivates): nothing of theirs may reach the page again.
  disposing_ = true;
  disconnect(model_, nullptr, this, nullptr);
  disconnect(quality_.get(), nullptr, this, nullptr);
  disconnect(dialogs_, nullptr, this, nullptr);
  disconnect(qApp, nullptr, this, nullptr);
  if (args_.tabController) disconnect(args_.tabController.data(), nullptr, this, nullptr);
  if (window_) disconnect(window_, nullptr, this, nullptr);
  window_ = nullptr;
  if (topWindow_) topWindow_->removeEventFilter(this);
  if (root_) {  // its children go with it
    for (QObject* o : {static_cast<QObject*>(view_.data()), static_cast<QObject*>(overlay_),
                       static_cast<QObject*>(qualityMonitor_), static_cast<QObject*>(root_.data())})
      if (o != nullptr) o->removeEventFilter(this);
  }
  if (view_) {
    if (RemoteImageSurface* surface = view_->imageSurface()) {
      surface->onEnter = nullptr;
      surface->onLeave = nullptr;
      surface->onPointerDown = nullptr;
      surface->onFocus = nullptr;
    }
    view_->onViewSize = nullptr;
  }
}

RemotePage::~RemotePage() {
  auto& map = args_.isViewCamera ? cameraCloseSessionOnDispose(engine_) : closeSessionOnDispose(engine_);
  bool closeSession = true;
  if (auto it = map.find(args_.id); it != map.end()) {
    closeSession = it->second;
    map.erase(it);
  }
  if (closeSession) releaseRemoteInput();
  detachFromWidgets();
  qInfo().noquote() << (args_.isViewCamera ? "VIEW CAMERA PAGE dispose session " : "REMOTE PAGE dispose session ") +
                           sessionId() + " " + args_.id;
  stopSystemKeyPropagate(engine_, true);
  cancelPointerLockTimer();
  model_->hooks.relativeMouseModeOff = nullptr;
  textures_->onRemotePageDispose(closeSession);
  delete mobileActions_;
  mobileActions_ = nullptr;
  image_->disposeImage();
  cursor_->disposeImages();
  if (closeSession) waylandPromptSuppression(engine_).clear(sessionId().toStdString());
  *alive_ = false;
  alive_.reset();
  session_->close(closeSession);
  dialogs_->dismissAll();
  dialogs_->setOverlayHost(nullptr);
  wakelockManager(engine_).disable(wakelockKey_);
  engine_.instanceStore.erase(args_.id);
  removeSharedStates(engine_, args_.id);
  ConnectionTypeState::remove(engine_, args_.id);
  delete root_.data();  // gone already when the window took its widgets with it
}

QString RemotePage::sessionId() const { return model_->sessionId(); }

RemoteImageView& RemotePage::view() { return *view_; }

void RemotePage::releaseForTabTransfer() {
  if (args_.isViewCamera) {
    cameraCloseSessionOnDispose(engine_)[args_.id] = false;  // no keyboard to release
    return;
  }
  closeSessionOnDispose(engine_)[args_.id] = false;
  releaseRemoteInput();
}

std::optional<QString> RemotePage::windowCoords() {
  if (image_->image() == nullptr) return std::nullopt;
  RemoteWindowCoords c;
  if (QWidget* w = root_->window()) c.windowRect = QRectF(w->frameGeometry());
  c.canvas = canvas_->coords();
  c.cursor = cursor_->offset();
  if (model_->rect) c.remoteRect = *model_->rect;
  return QString::fromUtf8(QJsonDocument(c.toJson()).toJson(QJsonDocument::Compact));
}

void RemotePage::rebuildBody() {
  if (model_->pi.isSet && (!heldFrames_.empty() || !heldTextures_.empty())) {
    const std::set<int> frames = std::exchange(heldFrames_, {}), textures = std::exchange(heldTextures_, {});
    for (int d : frames) ffi_->onFrame(d, 0);
    for (int d : textures) ffi_->onTexture(d, false);
  }
  const bool ready = model_->pi.isSet && !model_->waitForFirstImage;
  if (ready && !imageReady_) {
    // Only the change to "image ready" renews the dialogs, not every rebuild;
    // a privacy-mode toggle keeps them for a while.
    const qint64 since = engine_.clock->nowMs() - togglePrivacyModeTime(engine_);
    if (since > kPrivacyToggleGuardMs) dialogs_->dismissAll();
  }
  imageReady_ = ready;
  // No texture is asked for before the peer's information.
  if (model_->pi.isSet) textures_->updateCurrentDisplay(model_->pi.currentDisplay);
  updateMobileActions();
  if (model_->pi.isSet) normalizeWaylandKeyboardModeIfNeeded();
}

void RemotePage::normalizeWaylandKeyboardModeIfNeeded() {
  // A Linux peer on Wayland is driven in keyboard mode "map".
  if (args_.isViewCamera || waylandNormalized_ || normalizingWayland_) return;
  if (model_->pi.platform != QLatin1String("Linux") || !model_->pi.isWayland()) return;
  const SessionCalls calls = model_->calls();
  if (!calls.isKeyboardModeSupported("map")) return;
  normalizingWayland_ = true;
  std::weak_ptr<bool> alive = alive_;
  // A failure leaves the done flag unset: the next peer-info change tries again.
  const auto failed = [this](const QString& error) {
    qWarning().noquote() << "Failed to normalize Wayland keyboard mode: " + error;
    normalizingWayland_ = false;
  };
  calls.getKeyboardModeChecked([this, alive, calls, failed](const Checked<std::optional<QString>>& mode) {
    if (alive.expired()) return;
    if (!mode.ok()) return failed(mode.error);
    if (mode.value.value_or(QString()) == QLatin1String("map")) {
      waylandNormalized_ = true;
      normalizingWayland_ = false;
      return;
    }
    calls.setKeyboardModeChecked("map", [this, alive, failed](const Checked<void>& set) {
      if (alive.expired()) return;
      if (!set.ok()) return failed(set.error);
      if (auto* in = root_->findChild<RemotePageInput*>()) in->input().updateKeyboardMode();
      waylandNormalized_ = true;
      normalizingWayland_ = false;
    });
  });
}

void RemotePage::setImageHoverListener(const QString& key, std::function<void(bool)> listener) {
  hoverListeners_[key] = std::move(listener);
}

void RemotePage::tellHoverListeners(bool enter) {
  const auto listeners = hoverListeners_;  // a listener may remove itself
  for (const auto& [key, fn] : listeners) {
    try {
      if (fn) fn(enter);
    } catch (...) {
      // the toolbar's listener does not stop the page's enter or leave
    }
  }
}

void RemotePage::onFirstImage() {
  canvas_->activateLocalCursor();
  showKBLayoutTypeChooserIfNeeded(engine_, *dialogs_, model_->pi.platform);
  recording_->updateStatus(model_->calls().isRecording());
}

bool RemotePage::eventFilter(QObject* o, QEvent* e) {
  // The widgets may go before the page (with their window): then nothing is theirs to act on.
  if (disposing_ || !view_) return QObject::eventFilter(o, e);
  if (o == qualityMonitor_ && forwardMonitorInput(e)) return true;
  // Over a camera picture the system's own keys stay the system's.
  if (o == view_ && args_.isViewCamera && (e->type() == QEvent::Enter || e->type() == QEvent::Leave))
    stopSystemKeyPropagate(engine_, e->type() == QEvent::Leave);
  if (o == overlay_ && e->type() == QEvent::Resize) placeFloatingViews();
  if (o == root_ && (e->type() == QEvent::Show || e->type() == QEvent::ParentChange)) attachWindow();
  if (root_ != nullptr && o == root_->window() && o != root_) {
    if (e->type() == QEvent::Resize) onWindowResize();
    if (e->type() == QEvent::Move) onWindowMove();
  }
  return QObject::eventFilter(o, e);
}

void RemotePage::attachWindow() {
  if (disposing_ || root_ == nullptr) return;
  QWidget* top = root_->window();
  if (top == nullptr || top == root_) return;
  if (topWindow_ && topWindow_ != top) topWindow_->removeEventFilter(this);
  topWindow_ = top;
  top->installEventFilter(this);
  QWindow* w = top->windowHandle();
  if (w == nullptr || w == window_) return;
  if (window_) disconnect(window_, nullptr, this, nullptr);
  window_ = w;
  lastWindowState_ = static_cast<int>(w->windowStates().toInt());
  connect(w, &QWindow::activeChanged, this, [this] {
    if (disposing_) return;
    if (window_ && window_->isActive()) {
      onWindowFocus();
    } else {
      onWindowBlur();
    }
  });
  connect(w, &QWindow::windowStateChanged, this, [this](Qt::WindowState s) {
    const int before = lastWindowState_;
    lastWindowState_ = static_cast<int>(s);
    const bool wasFull = (before & Qt::WindowFullScreen) != 0, full = s == Qt::WindowFullScreen;
    if (s == Qt::WindowMinimized) {
      onWindowMinimize();
      return;
    }
    if (full != wasFull) {
      full ? onWindowEnterFullScreen() : onWindowLeaveFullScreen();
      return;
    }
    if (s == Qt::WindowMaximized) {
      onWindowMaximize();
    } else if (before & (Qt::WindowMinimized | Qt::WindowMaximized)) {
      onWindowRestore();
    }
  });
}

}  // namespace veltrano::ui
