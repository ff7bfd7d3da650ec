#include "ui/models/terminal_mouse.hpp"

namespace veltrano::ui {

namespace {
QChar coordinate(int v, int limit) { return v > limit ? QChar(0) : QChar(static_cast<char16_t>(v + 32)); }
}  // namespace

int terminalMouseModifierCode(bool shift, bool alt, bool ctrl) {
  return (shift ? 4 : 0) | (alt ? 8 : 0) | (ctrl ? 16 : 0);
}

QString encodeTerminalMouseReport(MouseEncoding encoding, int code, int col, int row, bool release) {
  const int x = col + 1, y = row + 1;
  const int released = (code & 28) | 3;
  switch (encoding) {
    case MouseEncoding::sgr:
      return QString("\x1b[<%1;%2;%3%4").arg(code).arg(x).arg(y).arg(release ? 'm' : 'M');
    case MouseEncoding::urxvt:
      return QString("\x1b[%1;%2;%3M").arg((release ? released : code) + 32).arg(x).arg(y);
    case MouseEncoding::normal:
    case MouseEncoding::utf: break;
  }
  const int limit = encoding == MouseEncoding::utf ? 2015 : 223;
  QString out = QStringLiteral("\x1b[M");
  out += QChar(static_cast<char16_t>((release ? released : code) + 32));
  out += coordinate(x, limit);
  out += coordinate(y, limit);
  return out;
}

bool reportsWheel(TerminalMouseMode m) {
  return m == TerminalMouseMode::upDownScroll || m == TerminalMouseMode::upDownScrollDrag ||
         m == TerminalMouseMode::upDownScrollMove;
}

bool reportsDrag(TerminalMouseMode m) {
  return m == TerminalMouseMode::upDownScrollDrag || m == TerminalMouseMode::upDownScrollMove;
}

std::optional<QString> terminalWheelReport(const VeltranoTerminal& t, bool up, int col, int row) {
  if (!reportsWheel(t.mouseMode())) return std::nullopt;
  return encodeTerminalMouseReport(t.mouseEncoding(), up ? 64 : 65, col, row);
}

bool TerminalMouseDragReporter::handleDown(VeltranoTerminal& t, int col, int row, int modifiers) {
  if (!reportsDrag(t.mouseMode())) return false;
  cancel();
  active_ = pressReported_ = tracking_ = true;
  moved_ = false;
  lastCol_ = col;
  lastRow_ = row;
  t.textInput(encodeTerminalMouseReport(t.mouseEncoding(), modifiers, col, row));
  return true;
}

bool TerminalMouseDragReporter::handleMove(VeltranoTerminal& t, int col, int row, int modifiers, bool primaryPressed) {
  if (!active_) return false;
  if (!primaryPressed) {
    if (pressReported_ && reportsDrag(t.mouseMode())) finishRelease(t, col, row, modifiers);
    cancel();
    return true;
  }
  if (tracking_ && reportsDrag(t.mouseMode())) {
    moved_ = moved_ || col != lastCol_ || row != lastRow_;
    lastCol_ = col;
    lastRow_ = row;
    t.textInput(encodeTerminalMouseReport(t.mouseEncoding(), modifiers + 32, col, row));
  } else {
    pressReported_ = tracking_ = false;
  }
  return true;
}

bool TerminalMouseDragReporter::handleEnd(VeltranoTerminal& t, int col, int row, int modifiers) {
  if (!active_) return false;
  if (pressReported_ && reportsDrag(t.mouseMode())) finishRelease(t, col, row, modifiers);
  cancel();
  return true;
}

void TerminalMouseDragReporter::finishRelease(VeltranoTerminal& t, int col, int row, int modifiers) {
  if (!tracking_) {
    col = lastCol_;
    row = lastRow_;
  }
  t.textInput(encodeTerminalMouseReport(t.mouseEncoding(), modifiers, col, row, true));
}

}  // namespace veltrano::ui
