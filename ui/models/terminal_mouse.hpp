// Mouse reports for remote programs that track the mouse: the xterm report
// encoder, and the press/motion/release reporting of the primary button in
// drag or any-motion tracking. Wheel reports use the standard codes 64/65.
// Plain classes; the view feeds them cells. Threading: GUI thread only.
#pragma once

#include <QString>

#include <functional>
#include <optional>

#include "ui/models/veltrano_terminal.hpp"

namespace veltrano::ui {

// Shift 4, Alt 8, Ctrl 16; motion adds 32; wheel 64 up, 65 down.
QString encodeTerminalMouseReport(MouseEncoding encoding, int code, int col, int row, bool release = false);
int terminalMouseModifierCode(bool shift, bool alt, bool ctrl);

bool reportsWheel(TerminalMouseMode m);
bool reportsDrag(TerminalMouseMode m);

// The wheel: a report when the mode reports the wheel, else none.
std::optional<QString> terminalWheelReport(const VeltranoTerminal& t, bool up, int col, int row);

class TerminalMouseDragReporter {
 public:
  // True when the reporter took the press (the view then neither selects nor reports).
  bool handleDown(VeltranoTerminal& t, int col, int row, int modifiers);
  // True when the move belonged to the reporting gesture.
  bool handleMove(VeltranoTerminal& t, int col, int row, int modifiers, bool primaryPressed);
  bool handleEnd(VeltranoTerminal& t, int col, int row, int modifiers);
  void cancel() { active_ = pressReported_ = tracking_ = moved_ = false; }
  bool active() const { return active_; }

 private:
  void finishRelease(VeltranoTerminal& t, int col, int row, int modifiers);
  bool active_ = false, pressReported_ = false, tracking_ = false, moved_ = false;
  int lastCol_ = 0, lastRow_ = 0;
};

}  // namespace veltrano::ui
