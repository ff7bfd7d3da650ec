// The remote toolbar's session menus over the menu model: "Control Actions",
// "Keyboard Settings", the monitor menu with its switch button and layout
// picture, and "Display Settings" (window fitting, view style with the custom
// scale, scroll style, image quality, codec, resolution, virtual displays,
// cursor and display toggles, privacy mode). Every opening reads what it
// needs from the core and builds the entries anew from the session's state.
// Threading: GUI thread only.
#pragma once

#include <QImage>
#include <QString>
#include <functional>

#include "ui/models/input/toolbar_menu_model.hpp"
#include "ui/desktop/widgets/remote_toolbar/toolbar_menus.hpp"
#include "ui/desktop/pages/toolbar_monitor_menu.hpp"

namespace veltrano::ui {

class RemotePage;
struct Display;

// The session of a remote page as the menu model sees it.
ToolbarSession toolbarSessionOf(RemotePage& page);
// The refreshers of the menus' shortcut groups, and their first handlers:
// a shortcut rebuilds its group from fresh state before its handler runs.
void registerToolbarShortcuts(RemotePage& page);
// The page's menus for installRemoteToolbar.
ToolbarMenus sessionToolbarMenus(RemotePage& page);

// The display cycle: `total` displays, `current` shown (-1: all).
struct MonitorCycle {
  int total = 0, current = 0;
  bool inRange() const { return current >= 0 && current < total; }
  QString label() const { return inRange() ? QString::number(current + 1) : QStringLiteral("*"); }
  // The display after `current`; none with at most one display.
  std::optional<int> next() const;
};

// Clockwise quarter turns of the monitor menu docked at `edge`.
int monitorMenuQuarterTurns(ToolbarEdge edge);

// The switch buttons' step: the next display, in this tab (the pointer
// stays) or, with individual windows, in its own.
void cycleToNextDisplay(const ToolbarSession& s);

// Shows `display` (-1: all) in this tab.
void openMonitorInTheSameTab(const ToolbarSession& s, int display, bool updateCursorPos);

}  // namespace veltrano::ui
