// The host channel's native relative mouse: "enableNativeRelativeMouseMode"
// starts the pointer module's raw motion (held and hidden pointer) and each
// delta reaches the holding RelativeMouseModel on the GUI thread as its
// "onMouseDelta"; "disableNativeRelativeMouseMode" stops it. The host's
// platformCall hands these two methods here.
// Threading: called on the GUI thread; deltas come from the reader thread
// and are queued to the GUI thread.
#pragma once

#include <QString>
#include <QVariant>
#include <optional>
#include <string>

namespace veltrano::ui {

// The answer for one of the two methods; none for any other method.
// An empty display name means $DISPLAY.
std::optional<QVariant> nativeRelativeMouseCall(const QString& method, const std::string& display = {});

}  // namespace veltrano::ui
