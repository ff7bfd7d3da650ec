// The dialog with which windows of several tabs confirm a close: "Disconnect
// all devices?" with the check box "Confirm before closing multiple tabs",
// shown through the window's global dialog manager.
// Threading: GUI thread only.
#pragma once

#include <functional>

#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

// done(true) only after OK, which stores the check box as the local option
// "enable-confirm-closing-tabs"; Cancel stores nothing and answers false.
void closeConfirmDialog(UiEngine& engine, std::function<void(bool)> done);

}  // namespace veltrano::ui
