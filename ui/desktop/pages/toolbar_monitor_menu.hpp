// The remote toolbar's monitor menu: one icon button per display of the peer
// (and one for all of them), either in a row of the toolbar itself (the user
// default "show_monitors_toolbar" is "Y") or in the menu of a button whose
// picture is the peer's display layout with the shown display filled.
// Threading: GUI thread only.
#pragma once

#include <QColor>
#include <QImage>
#include <QList>
#include <QPoint>
#include <functional>

class QWidget;

namespace veltrano::ui {

class RemotePage;
class UiEngine;
struct Display;
enum class ToolbarEdge;

// The peer's display layout, 32 high: each display a box (the current one
// in `fill`, the others white) with its number. Empty without displays.
QImage monitorsPicture(const QList<Display>& displays, int current, const QColor& fill);

// A display's button content: a white screen with `number` on it.
QImage monitorScreenIcon(int number, const QColor& numberColor);

// The monitor menu in the toolbar docked at `edge`; `dismiss` re-sends the
// pointer position, `track` follows the pointer over the open menu.
QWidget* buildMonitorMenu(UiEngine& engine, RemotePage& page, QWidget* parent, ToolbarEdge edge, QWidget* overlay,
                          std::function<void()> dismiss, std::function<void(QPoint)> track);

}  // namespace veltrano::ui
