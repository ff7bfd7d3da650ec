#include "ui/models/input/local_keyboard.hpp"

#include "ui/common/core_bridge.hpp"
#include "ui/common/ui_engine.hpp"

namespace veltrano::ui {

quint32 hidUsageOfXKeycode(CoreBridge& core, quint32 keycode) {
  const quint32 hid = static_cast<quint32>(core.main_hid_usage_of_x_keycode(keycode));
  return hid ? (kHidPage | hid) : 0;
}

quint32 hidUsageOfXKeycode(InputModel& input, quint32 keycode) { return hidUsageOfXKeycode(input.core(), keycode); }

HardwareKeyboard localHardwareKeyboard(CoreBridge& core, std::shared_ptr<QSet<quint32>> pressed) {
  HardwareKeyboard hw;
  // The core reads the X server's lock keys; without one they read 0 (the
  // core tells why, once).
  hw.lockModes = [c = &core] {
    const int bits = c->main_get_lock_modes();
    return buildLockModes(bits & 1, bits & 2, bits & 4);
  };
  hw.pressed = [pressed] { return pressed ? *pressed : QSet<quint32>{}; };
  return hw;
}

HardwareKeyboard localHardwareKeyboard(UiEngine& engine, std::shared_ptr<QSet<quint32>> pressed) {
  return localHardwareKeyboard(engine.core(), std::move(pressed));
}

}  // namespace veltrano::ui
