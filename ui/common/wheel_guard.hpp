// The wheel over a value control (combo box, spin box, slider) that does not
// have the keyboard focus scrolls what holds it and changes nothing: a page
// scrolled past a control never turns it. A control the person clicked into
// (or tabbed to) takes the wheel as before. One filter on the application
// covers every control of every page and dialog; a control takes the focus
// by click or Tab only (Qt::StrongFocus), never by the wheel.
// Lifecycle: installed once per process by UiEngine::composeWindow; it lives
// as long as the application object.
// Threading: GUI thread only.
#pragma once

class QWidget;

namespace veltrano::ui {

// Installs the filter on the application (once; later calls do nothing).
void guardWheelOnValueControls();
// A combo box, spin box or slider (not a scroll bar): the controls the filter guards.
bool isWheelGuarded(const QWidget* w);

}  // namespace veltrano::ui
