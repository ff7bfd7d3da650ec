// The controls of an instance's own native window that the tab bar and the
// close sequence use. The default works on the host's window of the instance;
// tests put their own into the instance store (kWindowControlsKey).
// Threading: GUI thread only.
#pragma once

#include <Qt>

namespace veltrano::ui {

class UiEngine;

class WindowControls {
 public:
  virtual ~WindowControls() = default;
  virtual bool isMaximized() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual void minimize() = 0;
  virtual bool isFullScreen() = 0;
  virtual void setFullScreen(bool on) = 0;
  virtual void hide() = 0;
  virtual void startDragging() = 0;
  // A resize by the window manager from the given edges, under the pointer.
  virtual void startResizing(Qt::Edges edges) = 0;
  virtual void setMovable(bool movable) = 0;
};

// The instance's controls: the stored ones, else those of its host window.
WindowControls& windowControls(UiEngine& engine);

}  // namespace veltrano::ui
