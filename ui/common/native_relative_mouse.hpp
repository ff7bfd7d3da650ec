// The host channel's native relative mouse: "enableNativeRelativeMouseMode"
// starts the core's raw pointer motion (held and hidden pointer) and each
// delta reaches the holding RelativeMouseModel on the GUI thread as its
// "onMouseDelta"; "disableNativeRelativeMouseMode" stops it. The host's
// platformCall hands these two methods here with the process's core.
// Threading: called on the GUI thread; the core's stream queues the deltas
// to the GUI thread.
#pragma once

#include <QString>
#include <QVariant>
#include <optional>

namespace veltrano::ui {

class CoreBridge;

// The answer for one of the two methods; none for any other method.
// An empty display name means $DISPLAY.
std::optional<QVariant> nativeRelativeMouseCall(CoreBridge& core, const QString& method,
                                                const QString& display = {});

}  // namespace veltrano::ui
