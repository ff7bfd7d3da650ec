// Stand-in for the UI shell's HostWindow until it lands: the controls of the
// own native window that the tab bar and the close sequence use.
#pragma once

namespace veltrano::ui {

class HostWindow {
 public:
  virtual ~HostWindow() = default;
  virtual bool isMaximized() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void minimize() = 0;
  virtual bool isFullScreen() = 0;
  virtual void setFullScreen(bool on) = 0;
  virtual void hide() = 0;
  virtual void startDragging() = 0;
  virtual void setMovable(bool movable) = 0;
};

}  // namespace veltrano::ui
