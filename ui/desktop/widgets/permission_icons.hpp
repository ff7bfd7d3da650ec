// The pictures of the connection manager's permission buttons, drawn here so
// they need no icon files and no particular font.
#pragma once

#include <QIcon>
#include <QString>

namespace veltrano::ui {

// A white line drawing for "keyboard", "clipboard", "audio", "file",
// "restart", "recording" or "privacy_mode"; a null icon for other names.
QIcon permissionIcon(const QString& name, int side = 32);

}  // namespace veltrano::ui
