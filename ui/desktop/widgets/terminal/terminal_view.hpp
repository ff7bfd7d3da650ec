// The view of one terminal: the cells of the emulator's scrollback and
// screen painted in "monospace" 13 px, line height 1.2, #CCCCCC on #1E1E1E.
// Its size sets the terminal's; keys go to the emulator (Ctrl keys reach the
// shell; Command-C copies a selection, Command-V pastes); the wheel and the
// primary button report to programs that track the mouse, and otherwise
// scroll and select (a selection dragged past an edge scrolls a line every
// 50 ms). Threading: GUI thread only.
#pragma once

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QMargins>
#include <QPoint>

#include <functional>
#include <memory>
#include <optional>

#include "ui/common/ui_clock.hpp"
#include "ui/models/terminal_mouse.hpp"
#include "ui/models/veltrano_terminal.hpp"

namespace veltrano::ui {

class TerminalView : public QAbstractScrollArea {
  Q_OBJECT
 public:
  static constexpr int kAutoScrollMs = 50;
  TerminalView(VeltranoTerminal& terminal, UiClock& clock, QWidget* parent = nullptr);
  ~TerminalView() override;

  int cellWidth() const { return cellW_; }
  int cellHeight() const { return cellH_; }
  // The padding around the cells (the page centres whole rows vertically).
  void setPadding(QMargins m);
  QMargins padding() const { return padding_; }
  // The cell (column, line) under a point of the viewport.
  std::pair<int, int> cellAt(QPoint p) const;
  QRect cellRect(int col, int screenRow) const;  // in viewport coordinates
  bool hasSelection() const { return selStart_ && selEnd_ && *selStart_ != *selEnd_; }
  QString selectedText() const;
  void clearSelection();
  int topLine() const { return verticalScrollBar()->value(); }

  std::function<void(const QString&)> copyText;  // default: the system clipboard
  std::function<QString()> pasteText;             // default: the system clipboard

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void keyPressEvent(QKeyEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  bool focusNextPrevChild(bool) override { return false; }  // Tab goes to the shell

 private:
  void relayout();
  void syncScroll(bool follow);
  void autoScroll();
  int mods(Qt::KeyboardModifiers m) const;

  VeltranoTerminal& t_;
  PeriodicTimer timer_;
  int cellW_ = 8, cellH_ = 16, ascent_ = 12;
  QMargins padding_{5, 2, 5, 2};
  TerminalMouseDragReporter drag_;
  std::optional<std::pair<int, int>> selStart_, selEnd_;  // (line, col)
  bool selecting_ = false;
  QPoint lastPos_;
  int scrollDir_ = 0;
};

}  // namespace veltrano::ui
