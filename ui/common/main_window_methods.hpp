// The main window's answers to the window method calls of the other windows:
// bring it forward, open connections, report the screens, keep the set of
// active windows, move a tab into a new window, tell a window's neighbours.
// Threading: GUI thread only (called by the host's multi-window facility).
#pragma once

#include <QString>
#include <QVariant>
#include <functional>
#include <optional>

#include "ui/common/window_type.hpp"

namespace veltrano::ui {

class UiEngine;

// Where the main window hands the calls it does not do itself; unset hooks
// do nothing (their modules set them).
struct MainWindowHooks {
  std::function<void()> refreshCurrentUser;
  std::function<void(int windowId, const QString& peerId, const QString& connId, WindowType type)> moveTabToNewWindow;
  std::function<QString(int windowId)> otherRemoteWindowCoords;
};

bool isChattyMethod(const QString& method);
QVariant mainWindowMethodHandler(UiEngine& engine, const MainWindowHooks& hooks, const QString& method,
                                 const QVariant& arg, int fromWindowId);

}  // namespace veltrano::ui
