// One UI instance: the engine of one top-level window (the main window, a
// session window, the connection manager). It holds the
// instance's start arguments and per-instance values, its core binding
// (PlatformFFI), its global FFI, its StateGlobal, its multi-window manager
// and its instance store; engines share nothing with each other and talk only
// through window method calls and the core's global events.
//
// Lifecycle: made by App (host start, or the host's multi-window facility for
// a new window), then main(args) starts it by kind; it lives as long as its
// window. Threading: GUI thread only.
// This interface sits on the bottom floor, so that every floor finds its
// instance's parts through it; the definition, which makes the models and
// builds each window kind's page, is the composition root (ui/app/ui_engine.cpp).
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "ui/common/core_bridge.hpp"
#include "ui/common/ui_clock.hpp"
#include "ui/common/window_frames.hpp"
#include "ui/common/window_type.hpp"
#include "ui/common/main_window_methods.hpp"

class QWidget;

namespace veltrano::ui {

class HostWindow;
class OverlayDialogManager;
class PlatformFFI;
class FFI;
class AccountModels;
class StateGlobal;
class VeltranoMultiWindowManager;
class RefreshWrapper;
class SessionWindowContent;

// The check for a newer version: first after 1 s, then every 6 hours.
inline constexpr int kFirstUpdateCheckMs = 1000;
inline constexpr int kUpdateCheckIntervalMs = 21600 * 1000;
// The host is asked to end the process this often once the last window went.
inline constexpr int kTerminateIntervalMs = 30;

class UiEngine final : public QObject {
  Q_OBJECT
 public:
  UiEngine(std::shared_ptr<CoreBridge> core, HostWindow& host);
  ~UiEngine() override;

  // The entry of the instance, with its own argument list.
  void main(const QStringList& args);

  QStringList bootArgs;
  std::optional<int> currentWindowId;
  std::optional<WindowType> currentWindowType;
  std::optional<DesktopType> currentDesktopType;
  QVariantMap startArgs;  // a session window's, with "windowId"
  // The host's id of this instance's window (0 for the main and cm windows).
  int ownWindowId() const { return currentWindowId.value_or(0); }
  QWidget* window();

  CoreBridge& core() { return *core_; }
  HostWindow& host() { return host_; }
  PlatformFFI& platformFFI() { return *platform_; }
  FFI& globalFFI() { return *globalFFI_; }
  // The main window's account models (null in other windows).
  AccountModels* accountModels() { return account_.get(); }
  StateGlobal& stateGlobal() { return *state_; }
  VeltranoMultiWindowManager& manager() { return *manager_; }
  QString appName();
  QString uriPrefix();
  // Builds this window's page tree again; with the other windows ("rebuild").
  void reloadCurrentWindow();
  void reloadAllWindows();
  // Registers everything the pages of this window look up: the window's
  // dialog manager over `host` (the global FFI's too, so the core's message
  // boxes show there). Every window kind is built through this, tests as well.
  void composeWindow(QWidget* host);
  // The connection-manager window; before the start-up call, later calls do nothing.
  void showCmWindow(bool isStartup = false);
  void hideCmWindow(bool isStartup = false);

  // The instance store: objects found by key anywhere in the instance.
  std::map<QString, std::shared_ptr<void>> instanceStore;

  // Window frames: the last position taken in this instance, and the
  // debounced save on the instance's clock (the one that armed it cancels it).
  struct FrameSave {
    UiClock* clock = nullptr;
    UiClock::TimerId id = 0;
    bool active() const { return id != 0; }
    void cancel() {
      if (id != 0 && clock != nullptr) clock->cancel(id);
      id = 0;
    }
  };
  std::optional<LastWindowPosition> lastPosition;
  FrameSave frameSave;

  // The process end for a kind that starts nothing (tests replace it).
  std::function<void(int code)> exitProcess;
  // Shown for the main window; true when a start link or arguments were handled.
  bool startLinkHandled = false;

  // The instance's clock and timers (tests put a manual clock here).
  UiClock* clock = &systemUiClock();
  // Opens a web address, telling whether it could; unset, the system's browser does.
  std::function<bool(const QString& url)> openUrl;
  // What the main window's method handler hands to other modules.
  MainWindowHooks mainWindowHooks;
  // Closes a dialog's session: the tab model's rule (closeSessionTab), set by
  // the engine; the dialogs below the models reach it through this.
  std::function<void(const std::optional<QString>& id)> closeSession;
  // The global FFI's dialog manager, made over this engine on first use.
  OverlayDialogManager& globalFFIDialogs();
  // The core's answer to is_custom_client, asked once per instance.
  std::optional<bool> customClient;

 signals:
  void started();  // the kind's start-up has run (the window is up)

 private:
  void initEnv(const QString& appType, std::function<void()> next);
  void registerEventHandlers();
  void runMainApp();
  void runMultiWindow(const QString& kind);
  void runConnectionManagerScreen();
  void checkUpdate();
  void onActiveWindowChanged();
  void showContent(std::function<QWidget*()> build, const QString& title);
  // The window's close through its tab bar; false while the window has none.
  bool runTabClose();
  // A session window's close: its tabs' close sequence, then hidden and out
  // of the active set.
  void closeSessionWindow();

  std::shared_ptr<CoreBridge> core_;
  HostWindow& host_;
  std::unique_ptr<PlatformFFI> platform_;
  std::unique_ptr<FFI> globalFFI_;
  // The main window's account models; they go before the FFI and the platform layer.
  std::unique_ptr<AccountModels> account_;
  std::unique_ptr<StateGlobal> state_;
  std::unique_ptr<VeltranoMultiWindowManager> manager_;
  QPointer<RefreshWrapper> root_;  // owned by the window; deleted first when the engine goes
  // The main window's home page: it reads the global FFI's models, so it goes
  // before them even when the window outlives the engine.
  QPointer<QWidget> homePage_;
  // A session window's tab page and its current view; the view goes first.
  std::unique_ptr<SessionWindowContent> sessionContent_;
  QPointer<QWidget> sessionView_;
  bool cmStarted_ = false;
  // A session window shows while its page is made; a close in that time runs
  // once the page is there.
  bool sessionReady_ = false;
  bool closeWhenReady_ = false;
  QTimer updateTimer_;
  QTimer terminateTimer_;
};

}  // namespace veltrano::ui
