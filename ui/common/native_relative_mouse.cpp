#include "ui/common/native_relative_mouse.hpp"

#include "ui/common/core_bridge.hpp"
#include "ui/common/native_mouse_delta.hpp"

namespace veltrano::ui {

std::optional<QVariant> nativeRelativeMouseCall(CoreBridge& core, const QString& method, const QString& display) {
  if (method == QLatin1String("enableNativeRelativeMouseMode")) {
    const bool on = core.main_enable_raw_pointer_motion(display);
    if (on) {
      // Items come queued on the GUI thread, the motion before the stream began summed first.
      core.main_raw_pointer_motion([](const QVariant& item) {
        const QVariantList d = item.toList();
        if (d.size() != 2) return;
        if (auto sink = nativeMouseDeltaSink()) sink(d[0].toInt(), d[1].toInt());
      });
    }
    return QVariant(on);
  }
  if (method == QLatin1String("disableNativeRelativeMouseMode")) {
    core.main_disable_raw_pointer_motion();
    return QVariant(true);
  }
  return std::nullopt;
}

}  // namespace veltrano::ui
