// The host application's window facilities as the UI sees them: the
// multi-window facility (create a window from an argument text, each window's
// controls, close interception, the window events, queued method calls
// between windows with the caller's id), the screens, and the host method
// channel ("setWindowTheme", "bumpMouse", "terminate"). host/ implements it
// (WindowHost); each UI instance reaches it through its UiEngine.
//
// Threading: GUI thread only. Method calls are queued: the target's handler
// runs on a later turn of the event loop, and so does the answer.
#pragma once

#include <QList>
#include <QRect>
#include <QString>
#include <QVariant>
#include <functional>

class QWidget;

namespace veltrano::ui {

class PixelbufferRegistry;

// The window events a tab bar follows ("close", "focus", "blur", "minimize",
// "maximize", "unmaximize", "moved", "resized", and "restore" when a window
// leaves the minimised state).
enum class WindowEvent { Close, Focus, Blur, Minimize, Maximize, Unmaximize, Moved, Resized, Restore };

struct ScreenInfo {
  QRect frame;
  QRect visibleFrame;
  double scaleFactor = 1.0;
};

class HostWindow {
 public:
  using MethodHandler = std::function<QVariant(const QString& method, const QVariant& arg, int fromWindowId)>;
  using Answer = std::function<void(const QVariant&)>;
  using EventListener = std::function<void(WindowEvent)>;
  virtual ~HostWindow() = default;

  // A new frameless window whose UI instance starts with
  // ("multi_window", its id, argText); the id, or -1 on failure.
  virtual int createWindow(const QString& argText) = 0;
  // The window of an id (0: the main window); null when there is none.
  virtual QWidget* window(int id) = 0;
  virtual QList<int> subWindowIds() const = 0;
  // While set, the close button only reports WindowEvent::Close.
  virtual void setPreventClose(int id, bool prevent) = 0;
  // Every listener of a window gets its events, in the order added; the token removes it.
  virtual int addEventListener(int id, EventListener listener) = 0;
  virtual void removeEventListener(int id, int token) = 0;
  virtual void setMethodHandler(int id, MethodHandler handler) = 0;
  // Queued; `answer` gets null when the window or its handler is missing.
  virtual void invokeMethod(int targetId, const QString& method, const QVariant& arg, int fromWindowId,
                            Answer answer = {}) = 0;
  virtual QList<ScreenInfo> screens() const = 0;
  // The host method channel; the answer of a missing method is null.
  virtual QVariant platformCall(const QString& method, const QVariantMap& arg) = 0;
  // The process's pixel-buffer texture registry; null when the host has none.
  virtual PixelbufferRegistry* pixelbufferTextures() { return nullptr; }
};

}  // namespace veltrano::ui
