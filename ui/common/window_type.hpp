// The kinds of windows and of running UI instances.
#pragma once

#include <QString>

namespace veltrano::ui {

// The index is the "type" of session-window start arguments.
enum class WindowType { Main = 0, RemoteDesktop = 1, FileTransfer = 2, ViewCamera = 3, PortForward = 4, Terminal = 5, Unknown = 6 };
enum class DesktopType { main, remote, fileTransfer, viewCamera, portForward, terminal, cm };

inline WindowType windowTypeFromIndex(int i) { return i >= 0 && i <= 5 ? static_cast<WindowType>(i) : WindowType::Unknown; }

inline QString windowTypeName(WindowType t) {
  switch (t) {
    case WindowType::Main: return QStringLiteral("Main");
    case WindowType::RemoteDesktop: return QStringLiteral("RemoteDesktop");
    case WindowType::FileTransfer: return QStringLiteral("FileTransfer");
    case WindowType::ViewCamera: return QStringLiteral("ViewCamera");
    case WindowType::PortForward: return QStringLiteral("PortForward");
    case WindowType::Terminal: return QStringLiteral("Terminal");
    case WindowType::Unknown: break;
  }
  return QStringLiteral("Unknown");
}

}  // namespace veltrano::ui
