// Stand-in for the UI shell's UiEngine until it lands: what one UI instance
// knows of itself (window id and kind, locale), its core binding, clock, and
// the instance store that finds the window's tab controller and global
// dialog manager. Passed by reference; nothing here is global.
#pragma once

#include <QString>

#include <functional>
#include <map>
#include <optional>

#include "ui/common/ui_clock.hpp"

namespace veltrano::ui {

class CoreBinding;
class DesktopTabController;
class OverlayDialogManager;
class MultiWindowManager;
class HostWindow;
class WindowFrames;
struct StateGlobal;

enum class WindowType { Main = 0, RemoteDesktop, FileTransfer, ViewCamera, PortForward, Terminal, Unknown };
enum class DesktopType { main, remote, fileTransfer, viewCamera, portForward, terminal, cm };

struct UiEngine {
  CoreBinding* core = nullptr;
  UiClock* clock = &systemUiClock();
  std::optional<int> windowId;          // kCurrentWindowId: set in session windows
  std::optional<WindowType> windowType;  // kCurrentWindowType
  DesktopType desktopType = DesktopType::main;
  QString localeName = "en-US";
  // Instance store.
  std::map<int, DesktopTabController*> tabControllers;  // by DesktopTabType
  OverlayDialogManager* globalDialogs = nullptr;
  MultiWindowManager* windows = nullptr;
  HostWindow* hostWindow = nullptr;
  WindowFrames* frames = nullptr;
  StateGlobal* state = nullptr;
  // Opens a web address in the system browser.
  std::function<void(const QString&)> openUrl;
  // Cached answers of the core, asked once per instance.
  std::optional<bool> customClient;
  QString appName;
  bool isMainWindowKind() const { return desktopType == DesktopType::main; }
};

}  // namespace veltrano::ui
