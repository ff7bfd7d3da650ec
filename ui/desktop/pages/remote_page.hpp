// One remote-desktop session tab: owns the session's FFI and models, starts
// the session in the core and closes it when it goes (unless its tab moved
// to another window), shows the remote screen (RemoteImageView) with the
// painted cursor and the overlay layers (quality monitor, an Android peer's
// action bar, the toolbar), holds the window's wake lock while the session
// is shown, and decides when the session holds
// the keyboard: the grab, every change of which goes through the FfiModel
// slot `enterOrLeave` (the input model's), fed by the pointer over the image,
// the surface's focus, the window's QWindow state and activity, the
// application state and the full-screen recovery tokens.
// Lifecycle: made by the tab window's page factory; the destructor is the
// dispose (order: release input, textures, images, FFI close, dialogs, states).
// Threading: GUI thread; timers on the engine's clock.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "ui/models/quality_monitor_model.hpp"
#include "ui/common/ui_clock.hpp"
#include "ui/common/window_utils.hpp"
#include "ui/desktop/pages/connection_tab_page.hpp"
#include "ui/models/desktop_tab_controller.hpp"
#include "ui/models/session_controller.hpp"
#include "ui/models/toolbar_state.hpp"

class QWindow;

namespace veltrano::ui {

class OverlayDialogManager;
class ImageModel;
class TextureModel;
class CursorModel;
class CanvasModel;
class CustomCursorRegistry;
class RemoteImageView;
class RecordingModel;
class QualityMonitorModel;
class QualityMonitor;
class DraggableMobileActions;
class BlockableOverlay;

enum class AppLifecycle { resumed, inactive, hidden, paused, detached };

// Peer id -> close the core session at the next dispose (absent: true),
// kept per engine.
std::map<QString, bool>& closeSessionOnDispose(UiEngine& engine);
// The camera pages' own map, with the same meaning.
std::map<QString, bool>& cameraCloseSessionOnDispose(UiEngine& engine);

class RemotePage final : public QObject, public SessionPage {
  Q_OBJECT
 public:
  struct Args {
    QString id;
    std::optional<QString> password;
    QString loginMethod;
    bool isSharedPassword = false;
    std::optional<QUuid> sessionId;
    std::optional<int> tabWindowId, display;
    std::optional<QList<int>> displays;
    QString switchUuid;
    bool forceRelay = false;
    // Whether this page's tab is the selected one (unset: the tab
    // controller's selection, and without a controller always).
    std::function<bool()> isSelectedTab;
    // The tab bar that holds the page: its changes re-sync the grab, and
    // its selection callback runs once the page is up.
    QPointer<DesktopTabController> tabController;
    // The input regions around the image surface.
    std::function<void(RemotePage&)> installInput;
    // A camera-view session: started as one, sends no keys, keeps its own
    // close-on-dispose map.
    bool isViewCamera = false;
    std::optional<QString> connToken;
    // The toolbar over the picture (none: the layer stays empty).
    std::function<void(RemotePage&)> installToolbar;
  };
  RemotePage(UiEngine& engine, Args args);
  ~RemotePage() override;

  // SessionPage
  QString peerId() const override { return args_.id; }
  QString sessionId() const override;
  FFI& ffi() override { return *ffi_; }
  FfiModel& ffiModel() override { return *model_; }
  QWidget* widget() override { return root_; }
  ToolbarState& toolbar() override { return toolbar_; }
  void releaseForTabTransfer() override;
  std::optional<QString> windowCoords() override;

  SessionController& session() { return *session_; }
  ImageModel& imageModel() { return *image_; }
  TextureModel& textureModel() { return *textures_; }
  CursorModel& cursorModel() { return *cursor_; }
  CanvasModel& canvasModel() { return *canvas_; }
  RemoteImageView& view();
  OverlayDialogManager& dialogs() { return *dialogs_; }
  RecordingModel& recording() { return *recording_; }
  QualityMonitorModel& qualityMonitorModel() { return *quality_; }
  const ElevationModel& elevation() const { return elevation_; }
  QualityMonitor* qualityMonitor() const { return qualityMonitor_; }
  // Reads "show-quality-monitor" of the session (at start and after the toolbar toggles it).
  void checkShowQualityMonitor();
  // An Android peer's action bar (none before its first image).
  DraggableMobileActions* mobileActions() const { return mobileActions_; }
  bool waylandKeyboardModeNormalized() const { return waylandNormalized_; }
  bool isViewCamera() const { return args_.isViewCamera; }
  DesktopTabController* tabController() const { return args_.tabController; }
  // The toolbar's layer (a child of the page's overlay) and the image
  // enter/leave listeners it registers under its key.
  QWidget* toolbarLayer() const { return toolbarLayer_; }
  void setImageHoverListener(const QString& key, std::function<void(bool)> listener);
  void removeImageHoverListener(const QString& key) { hoverListeners_.erase(key); }

  // Grab state.
  bool inputEntered() const { return keyboardGrabbed_; }
  bool keyboardSuspended() const { return grabSuppressed_; }
  bool cursorOverImage() const { return cursorOverImage_; }
  bool released() const { return inputReleased_; }

  // The events that drive the grab (also fed from the QWindow and the application).
  void enterView();
  void leaveView();
  void onPointerDown();
  void onFocusChange(bool primary);
  void onWindowFocus();
  void onWindowBlur();
  void onWindowMinimize();
  void onWindowMaximize();
  void onWindowRestore();
  void onWindowResize();
  void onWindowMove();
  void onWindowEnterFullScreen();
  void onWindowLeaveFullScreen();
  void didChangeAppLifecycleState(AppLifecycle state);
  void onTabSelected(bool selected);

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void wireModels();
  void attachWindow();
  void detachFromWidgets();
  void syncGrab(bool reassert = false, bool allowInactiveLifecycle = false);
  bool isContextActive() const;
  bool isSelectedTab() const;
  bool overlayBlocks() const;
  void setEntered(bool entered);
  bool hookHoldsKeyboard();
  bool ignoredAsHookGrab(const char* what);
  void queueAfterFullScreen(bool allowHiddenLifecycle = false);
  void scheduleAfterFullScreen(int token, bool allowHidden);
  void restoreAfterFullScreen(bool allowHidden, int token);
  void cancelRecovery() { recovery_.clear(); }
  void releaseRemoteInput();
  void updatePointerLockCenterIfNeeded();
  void cancelPointerLockTimer();
  bool relativeMouse() const;
  void rebuildBody();
  void onFirstImage();
  void afterFirstFrame();
  void takeMovedSession();
  // A tab moved here before the other window's data is replayed.
  bool awaitsHandOver() const;
  void normalizeWaylandKeyboardModeIfNeeded();
  void updateMobileActions();
  void placeFloatingViews();
  bool forwardMonitorInput(QEvent* e);
  void tellHoverListeners(bool enter);

  UiEngine& engine_;
  Args args_;
  ToolbarState toolbar_;
  QPointer<QWidget> root_;
  // The session's three objects live in its controller; the pointers below name them.
  std::unique_ptr<SessionController> session_;
  OverlayDialogManager* dialogs_ = nullptr;
  FFI* ffi_ = nullptr;
  FfiModel* model_ = nullptr;
  std::unique_ptr<ImageModel> image_;
  std::unique_ptr<TextureModel> textures_;
  std::unique_ptr<CursorModel> cursor_;
  std::unique_ptr<CanvasModel> canvas_;
  std::unique_ptr<CustomCursorRegistry> cursors_;
  std::unique_ptr<RecordingModel> recording_;
  std::unique_ptr<QualityMonitorModel> quality_;
  ElevationModel elevation_;
  BlockableOverlay* overlay_ = nullptr;
  QualityMonitor* qualityMonitor_ = nullptr;
  DraggableMobileActions* mobileActions_ = nullptr;
  bool forwardingMonitorInput_ = false;
  bool waylandNormalized_ = false, normalizingWayland_ = false;
  std::map<QString, std::function<void(bool)>> hoverListeners_;
  QPointer<RemoteImageView> view_;
  QWidget* toolbarLayer_ = nullptr;
  QPointer<QWindow> window_;
  QPointer<QWidget> topWindow_;
  // Set first thing in the destructor: no widget or window event acts after it.
  bool disposing_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  bool windowBlurred_ = false;
  AppLifecycle lifecycle_ = AppLifecycle::resumed;
  bool grabSuppressed_ = false, keyboardGrabbed_ = false, inputReleased_ = false;
  bool pendingAllowsInactive_ = false;
  // The window went inactive because the core's keyboard hook took the keyboard.
  bool deactivatedByHook_ = false;
  bool cursorOverImage_ = false;
  MacOSFullScreenFocusRecovery recovery_;
  UiClock::TimerId pointerLockTimer_ = 0;
  bool imageReady_ = false;
  // The core took the session (for a tab moved here: it was attached).
  bool attached_ = false;
  // Displays whose frame or texture notice came before a moved tab's peer information.
  std::set<int> heldFrames_, heldTextures_;
  int lastWindowState_ = 0;
  // The key under which this page holds the window's wake lock.
  const QString wakelockKey_ = QUuid::createUuid().toString(QUuid::WithoutBraces);
};

}  // namespace veltrano::ui
