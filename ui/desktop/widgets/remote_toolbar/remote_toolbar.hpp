// The floating toolbar of a remote-desktop or camera tab: docked at an edge
// of the page (ToolbarDocking), the body of buttons and menus with the
// handle strip beside it, or the strip alone while collapsed; nothing while
// hidden or before its state and docking are read. Unpinned, it collapses
// 5 s after the pointer entered the image or the expanded strip was last
// drawn (the engine's clock). It lies over the page as a full-size widget
// masked to what it draws, so the image below keeps its pointer events.
//
// Lifecycle: made by the page's toolbar step as a child of its overlay;
// it registers its image enter/leave listener and removes it when it goes.
// Threading: GUI thread only.
#pragma once

#include <QFrame>
#include <QPointer>
#include <QRegion>
#include <functional>
#include <memory>
#include <optional>

#include "ui/common/ui_clock.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_docking.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_menus.hpp"

class QBoxLayout;
class QLabel;
class QToolButton;

namespace veltrano::ui {

class UiEngine;
class FFI;
class FfiModel;
class ToolbarState;
class RecordingModel;
class OverlayDialogManager;
class OwnHttpRoute;

inline constexpr int kToolbarAutoHideMs = 5000;
inline constexpr int kToolbarStripThickness = 20;

enum class VoiceCallState { notStarted, waitingForResponse, connected, incoming };

struct RemoteToolbarArgs {
  QString peerId;
  FFI* ffi = nullptr;
  FfiModel* model = nullptr;
  ToolbarState* state = nullptr;
  OverlayDialogManager* dialogs = nullptr;
  RecordingModel* recording = nullptr;
  OwnHttpRoute* own = nullptr;
  // The page's image enter (true) / leave (false) listener under a key.
  std::function<void(const QString& key, std::function<void(bool)> listener)> setImageHoverListener;
  std::function<void(const QString& key)> removeImageHoverListener;
  // The menu-dismiss step: the pointer position again to the peer.
  std::function<void()> refreshMousePos;
  // The pointer over an open menu of the toolbar, as the session's last pointer position.
  std::function<void(QPoint global)> trackPointer;
  // The chat window opens at (or closes); the point is the chat button's.
  std::function<void(std::optional<QPoint> at)> toggleChat;
  std::function<void(bool on)> setFullscreen;
  std::function<bool()> fullscreen;
  ToolbarMenus menus;
};


// The docking of each session of this UI instance.
ToolbarDockingCache& toolbarDockingCache(UiEngine& engine);

class RemoteToolbar : public QWidget {
  Q_OBJECT
 public:
  RemoteToolbar(UiEngine& engine, RemoteToolbarArgs args, QWidget* overlay);
  ~RemoteToolbar() override;

  ToolbarDocking& docking() { return *docking_; }
  QWidget* root() const { return root_; }
  QWidget* body() const { return body_; }
  QWidget* strip() const { return strip_; }
  VoiceCallState voiceCall() const { return voiceCall_; }
  void setVoiceCallState(VoiceCallState s);
  // What it covers with opaque paint, in its coordinates: the body and the
  // strip without their rounded corners; none while hidden.
  QRegion opaqueRegion() const;
  void triggerAutoHide();
  // Draws again from the state (also after the page's models changed).
  void rebuild();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void buildBody(QBoxLayout* row);
  void buildStrip();
  void place();
  void autoHideProc();
  bool privacyForbidsDisplaySwitch() const;
  QString sessionId() const;
  QByteArray sessionBytes() const;
  QWidget* pinButton();
  QWidget* mobileActionButton();
  QWidget* chatMenu();
  QWidget* voiceCallMenu();
  QWidget* recordButton();
  QWidget* closeButton();
  DockSize pageSize() const { return DockSize{double(width()), double(height())}; }

  UiEngine& engine_;
  RemoteToolbarArgs args_;
  QPointer<QWidget> overlay_;
  std::unique_ptr<ToolbarDocking> docking_;
  QFrame* preview_ = nullptr;
  QFrame* root_ = nullptr;
  QFrame* body_ = nullptr;
  QFrame* strip_ = nullptr;
  QLabel* handle_ = nullptr;
  bool pointerOverImage_ = false;
  bool rebuilding_ = false;
  VoiceCallState voiceCall_ = VoiceCallState::notStarted;
  UiClock::TimerId hideTimer_ = 0;
  QString listenerKey_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veltrano::ui
