// Stand-in for the window-wide state of the UI shell (StateGlobal) until it
// lands: only the fields the tab bar and the close sequence touch.
#pragma once

namespace veltrano::ui {

struct StateGlobal {
  bool isFocused = false;
  bool isMinimized = false;
  bool isMaximized = false;
  bool fullscreen = false;
  bool showTabBar = true;
  void setMaximized(bool v) { isMaximized = v; }
  // procWnd false: the native window is not asked again.
  void setFullscreen(bool v, bool procWnd = true) {
    (void)procWnd;
    fullscreen = v;
    showTabBar = !v;
  }
};

}  // namespace veltrano::ui
