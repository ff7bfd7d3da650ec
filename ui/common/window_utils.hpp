// Window titles and tab labels, bringing a window to the front.
#pragma once

#include <QString>
#include <optional>

#include "ui/common/window_type.hpp"

namespace veltrano::ui {

class UiEngine;

QString getWindowName(UiEngine& engine, std::optional<WindowType> overrideType = std::nullopt);
QString getWindowNameWithId(UiEngine& engine, const QString& peerId, std::optional<WindowType> overrideType);
// The alias (else the id), with "@" and the peer's host name unless the alias holds it.
QString getDesktopTabLabel(UiEngine& engine, const QString& peerId, const QString& alias);
void windowOnTop(UiEngine& engine, std::optional<int> windowId = std::nullopt);

}  // namespace veltrano::ui
