// The display menu's "Resolution" submenu: the display's original size,
// the local main display's size, a custom size (virtual displays) and the
// peer's supported sizes. A change asks the core, then refits the window
// 3 s later when the peer applied exactly that size.
// Threading: GUI thread only; the refit waits on the engine's clock.
#pragma once

#include <QString>
#include <functional>
#include <optional>

#include "ui/models/input/toolbar_menu_model.hpp"
#include "ui/desktop/widgets/popup/popup_menu.hpp"

namespace veltrano::ui {

inline constexpr int kResolutionRefitMs = 3000;
inline constexpr int kCustomResolutionDigits = 4;

struct ResolutionSize {
  int width = 0, height = 0;
  bool operator==(const ResolutionSize&) const = default;
};

// The shown display's size in its own pixels (its rectangle over its scale).
std::optional<ResolutionSize> currentResolutionSize(const FfiModel& m);

// The submenu, or none where it is not offered. `fitWindow` refits the
// session window (unset: no refit).
std::optional<MenuEntry> resolutionsMenu(const ToolbarSession& s, const std::function<void()>& dismiss,
                                         std::function<void()> fitWindow);

// Asks for `size` on the shown display; refits 3 s later when it came.
void changeResolution(const ToolbarSession& s, ResolutionSize size, std::function<void()> fitWindow);

}  // namespace veltrano::ui
