// The dialog that sets, changes or removes the permanent password other
// computers log in with. The core stores it; the dialog never shows the
// current one. The rules and the strength bar are the shared password controls.
// Threading: GUI thread only.
#pragma once

#include <functional>

namespace veltrano::ui {

class UiEngine;

// Shows the dialog in the window's global dialog manager and returns at once;
// notEmptyCallback runs after a non-empty password was stored.
void setPasswordDialog(UiEngine& engine, std::function<void()> notEmptyCallback = {});

inline constexpr const char* kSetPasswordDialogTag = "set-permanent-password";

}  // namespace veltrano::ui
