// The local keyboard as the core reads it: the USB HID usage of an X keycode
// (the core's key table) and the lock modes of the X server, for the session's
// input model and the views that record keys.
// Threading: GUI thread only.
#pragma once

#include <QSet>
#include <memory>

#include "ui/models/input/input_model.hpp"

namespace veltrano::ui {

class CoreBridge;
class UiEngine;

// The USB HID usage (with its page) of an X keycode; 0 when the key has none.
quint32 hidUsageOfXKeycode(CoreBridge& core, quint32 keycode);
quint32 hidUsageOfXKeycode(InputModel& input, quint32 keycode);

// The local keyboard for an InputModel: the lock modes the core reads from
// the X server (none without X, told once) and the keys the focus scope saw held.
HardwareKeyboard localHardwareKeyboard(CoreBridge& core, std::shared_ptr<QSet<quint32>> pressed);
HardwareKeyboard localHardwareKeyboard(UiEngine& engine, std::shared_ptr<QSet<quint32>> pressed);

}  // namespace veltrano::ui
