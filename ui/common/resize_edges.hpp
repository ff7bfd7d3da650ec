// Resizing a frameless window by its edges and corners: the window's content
// sits a few pixels inside it (none while maximised or in full screen); over
// that margin the pointer shows the resize cursor and a press hands the
// resize to the window manager.
// Threading: GUI thread only.
#pragma once

#include <QSize>
#include <QPoint>
#include <Qt>

class QWidget;

namespace veltrano::ui {

class UiEngine;

// How far along an edge from a corner a point still takes the corner.
inline constexpr int kResizeCornerLength = 12;

// The edges a point of a window of this size resizes; none inside the margin.
Qt::Edges resizeEdgesAt(QSize size, QPoint at, int margin);
Qt::CursorShape resizeCursor(Qt::Edges edges);

// Gives the engine's top-level window its resize margin and handling.
void installResizeEdges(UiEngine& engine, QWidget* window);

}  // namespace veltrano::ui
