// The toolbar's menus that come with the display and session menus: the
// monitor switch buttons, the monitor, control, display and keyboard menus.
// Each slot builds its widget for the toolbar body (or the strip); an empty
// slot, or a null widget, shows nothing.
#pragma once

#include <QWidget>
#include <functional>

#include "ui/desktop/widgets/remote_toolbar/toolbar_docking.hpp"

namespace veltrano::ui {

struct ToolbarMenus {
  using Build = std::function<QWidget*(QWidget* parent)>;
  Build mainMonitorSwitch;
  std::function<QWidget*(QWidget* parent, ToolbarEdge edge)> monitorMenu;
  Build controlMenu, displayMenu, keyboardMenu;
  Build minimizedMonitorSwitch;  // in the strip, while collapsed
};

}  // namespace veltrano::ui
