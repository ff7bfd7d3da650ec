// Window frames across runs: the stored text of a frame, its keys per window
// type and per peer, saving (debounced by 1 s, or flushed) and restoring with
// the fitting to the screens and the cascade offsets of session windows, and
// placing a window on a given screen in full screen.
//
// Threading: GUI thread only; the timers run on the engine's event loop.
#pragma once

#include <QList>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QVariantMap>
#include <optional>

#include "ui/common/window_type.hpp"

class QWidget;

namespace veltrano::ui {

class UiEngine;

struct LastWindowPosition {
  std::optional<double> width, height, offsetWidth, offsetHeight;
  std::optional<bool> isMaximized, isFullscreen;
  static std::optional<LastWindowPosition> loadFromString(const QString& text);
  QString toString() const;
  friend bool operator==(const LastWindowPosition&, const LastWindowPosition&) = default;
};

// "wm_" (then "incoming_" or "outgoing_" in such builds) and the type's name.
QString windowFrameKey(WindowType type, bool incomingOnly = false, bool outgoingOnly = false);
QSizeF fittedSize(std::optional<double> width, std::optional<double> height);
// None when the frame overlaps no visible screen frame by 100 points both ways
// (or by its whole extent, when smaller).
std::optional<QPointF> fittedOffset(std::optional<double> x, std::optional<double> y, QSizeF size,
                                    const QList<QRectF>& visibleFrames);
// The frame moved and, when larger, shrunk to lie inside the area.
QRect fitIntoArea(const QRect& frame, const QRect& area);
// A frame of the size centred on the window's screen, inside its available area.
QRect centredOnScreen(const QWidget* window, QSize size);
// Where a window's own close control sits: the top right of its frame.
inline constexpr QSize kCloseControlZone{60, 45};
QRect closeControlArea(const QRect& frame);
// A new window whose close control would open under the pointer (where the
// close control of the window that just went was) moves down, or left at
// the screen's foot, out of the click's way.
QRect awayFromPointer(const QRect& frame, QPoint pointer, const QRect& area);
void placeAwayFromPointer(QWidget* window);
// A new window's frame of `size` beside `source`: moved from it by the close
// control's zone, down (its tab strip still shows) and right, else left, and
// smaller where the area ends; its close control on none of the source's or
// `others'`.
QRect besideFrame(const QRect& source, QSize size, QList<QRect> others, const QRect& area);
// The frame where it is when its close control lies on none of `others'`,
// else moved by the fewest such steps that clear them all.
QRect clearOfCloseControls(const QRect& frame, const QList<QRect>& others, const QRect& area);
// A session window just restored: beside the window it came from (a moved
// tab, a display of its own), and clear of the close controls of every other
// shown window of the process.
void placeBesideOtherWindows(UiEngine& engine, QWidget* window, std::optional<int> sourceWindowId);
// A session window's frame, decided before it shows: its stored frame (per
// peer and display for remote and camera windows, none when its start
// arguments name a screen), beside the window it came from or clear of the
// other windows' close controls, and away from the pointer.
void placeSessionWindow(UiEngine& engine, int windowId, WindowType type, const QVariantMap& args);
// The frame a window takes on a screen before it goes full screen there.
QRectF fullscreenTargetFrame(const QRectF& screen);

// Stored frame → window; nothing when DISABLE_VELTRANO_RESTORE_WINDOW_POSITION is set.
void restoreWindowPosition(UiEngine& engine, WindowType type, std::optional<int> windowId = std::nullopt,
                           std::optional<QString> peerId = std::nullopt, std::optional<int> display = std::nullopt);
void saveWindowPosition(UiEngine& engine, WindowType type, std::optional<int> windowId = std::nullopt,
                        bool flush = false);
// Moves this engine's window onto the screen and goes full screen 300 ms later.
void tryMoveToScreenAndSetFullscreen(UiEngine& engine, std::optional<QRectF> screen);
std::optional<QRectF> parseParamScreenRect(const QVariantMap& args);

}  // namespace veltrano::ui
