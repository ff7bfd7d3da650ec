#include "ui/common/native_relative_mouse.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include "platform/cursor.hpp"
#include "ui/common/native_mouse_delta.hpp"

namespace veltrano::ui {

std::optional<QVariant> nativeRelativeMouseCall(const QString& method, const std::string& display) {
  if (method == QLatin1String("enableNativeRelativeMouseMode")) {
    return platform::enable_raw_pointer_motion(
        [](int32_t dx, int32_t dy) {
          QMetaObject::invokeMethod(
              QCoreApplication::instance(), [dx, dy] { if (auto sink = nativeMouseDeltaSink()) sink(dx, dy); },
              Qt::QueuedConnection);
        },
        display);
  }
  if (method == QLatin1String("disableNativeRelativeMouseMode")) {
    platform::disable_raw_pointer_motion();
    return QVariant(true);
  }
  return std::nullopt;
}

}  // namespace veltrano::ui
