// The dialog with which windows of several tabs confirm a close: "Disconnect
// all devices?" with the check box "Confirm before closing multiple tabs",
// shown through the window's global dialog manager; and the close of a tabbed
// session window that asks it.
// Threading: GUI thread only.
#pragma once

#include <functional>

#include <QString>

#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

// done(true) only after OK, which stores the check box as the local option
// "enable-confirm-closing-tabs"; Cancel stores nothing and answers false.
void closeConfirmDialog(UiEngine& engine, std::function<void(bool)> done);

class DesktopTabController;

// The window's close button over its tabs: a lone tab first offers its audit
// note (`auditCloseCancelled`, answering whether the close was cancelled);
// several tabs ask closeConfirmDialog while "enable-confirm-closing-tabs" is
// on; no tab closes at once. closeAll runs before done(true).
void closeTabbedWindow(UiEngine& engine, DesktopTabController& tabs,
                       const std::function<void(const QString& key, std::function<void(bool cancelled)>)>&
                           auditCloseCancelled,
                       std::function<void()> closeAll, std::function<void(bool)> done);

}  // namespace veltrano::ui
