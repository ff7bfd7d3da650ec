// Stand-in for the option functions of the shell's other half (replaced by
// ui/common/options.hpp at merge): only what the window frame needs.
#pragma once

#include <QString>

#include "ui/common/core_bridge.hpp"

namespace veltrano::ui {

// "allow-" keys and a few others are true only for "Y"; the rest unless "N".
inline bool option2bool(const QString& key, const QString& value) {
  if (key.startsWith(QLatin1String("allow-")) || key == QLatin1String("stop-service") ||
      key == QLatin1String("direct-server") || key == QLatin1String("force-always-relay")) {
    return value == QLatin1String("Y");
  }
  return value != QLatin1String("N");
}

inline bool mainGetLocalBoolOptionSync(CoreBridge& core, const QString& key) {
  return option2bool(key, core.callSync(QStringLiteral("main_get_local_option"), {key}).toString());
}

inline QString translate(const QString& text) { return text; }

}  // namespace veltrano::ui
