#include "ui/desktop/widgets/terminal/terminal_view.hpp"

#include <vterm_keycodes.h>

#include <QClipboard>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>

#include <cmath>

#include "ui/common/options.hpp"
#include "ui/models/terminal_clipboard.hpp"

namespace veltrano::ui {

namespace {
QColor rgb(uint32_t v) { return QColor((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF); }

int vtermKey(int qtKey) {
  switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter: return VTERM_KEY_ENTER;
    case Qt::Key_Tab: return VTERM_KEY_TAB;
    case Qt::Key_Backspace: return VTERM_KEY_BACKSPACE;
    case Qt::Key_Escape: return VTERM_KEY_ESCAPE;
    case Qt::Key_Up: return VTERM_KEY_UP;
    case Qt::Key_Down: return VTERM_KEY_DOWN;
    case Qt::Key_Left: return VTERM_KEY_LEFT;
    case Qt::Key_Right: return VTERM_KEY_RIGHT;
    case Qt::Key_Insert: return VTERM_KEY_INS;
    case Qt::Key_Delete: return VTERM_KEY_DEL;
    case Qt::Key_Home: return VTERM_KEY_HOME;
    case Qt::Key_End: return VTERM_KEY_END;
    case Qt::Key_PageUp: return VTERM_KEY_PAGEUP;
    case Qt::Key_PageDown: return VTERM_KEY_PAGEDOWN;
    default: break;
  }
  if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12) return VTERM_KEY_FUNCTION(qtKey - Qt::Key_F1 + 1);
  return VTERM_KEY_NONE;
}
}  // namespace

TerminalView::TerminalView(VeltranoTerminal& terminal, UiClock& clock, QWidget* parent)
    : QAbstractScrollArea(parent), t_(terminal), timer_(clock) {
  setObjectName("terminalView");
  QFont f(QStringLiteral("monospace"));
  f.setStyleHint(QFont::Monospace);
  f.setPixelSize(13);
  setFont(f);
  const QFontMetricsF fm(f);
  cellW_ = std::max(1, static_cast<int>(std::ceil(fm.horizontalAdvance(QLatin1Char('M')))));
  cellH_ = std::max(1, static_cast<int>(std::ceil(13 * 1.2)));
  ascent_ = static_cast<int>(std::round((cellH_ - fm.height()) / 2 + fm.ascent()));
  setFocusPolicy(Qt::StrongFocus);
  setFrameShape(QFrame::NoFrame);
  viewport()->setAutoFillBackground(false);
  viewport()->setCursor(Qt::IBeamCursor);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  copyText = [](const QString& s) { writeTerminalClipboardPlatform(s); };
  pasteText = [] { return QGuiApplication::clipboard()->text(); };
  t_.onChanged = [this] {
    syncScroll(true);
    viewport()->update();
  };
  connect(verticalScrollBar(), &QScrollBar::valueChanged, viewport(), qOverload<>(&QWidget::update));
}

TerminalView::~TerminalView() { t_.onChanged = {}; }

void TerminalView::setPadding(QMargins m) {
  if (m == padding_) return;
  padding_ = m;
  viewport()->update();
}

void TerminalView::relayout() {
  const QSize s = viewport()->size();
  const int cols = (s.width() - padding_.left() - padding_.right()) / cellW_;
  const int rows = (s.height() - padding_.top() - padding_.bottom()) / cellH_;
  t_.resize(cols, rows, cellW_, cellH_);
  syncScroll(true);
}

void TerminalView::resizeEvent(QResizeEvent* e) {
  QAbstractScrollArea::resizeEvent(e);
  relayout();
}

void TerminalView::syncScroll(bool follow) {
  QScrollBar* bar = verticalScrollBar();
  const bool atBottom = bar->value() >= bar->maximum();
  const int max = t_.altScreen() ? 0 : t_.scrollbackLines();
  bar->setRange(0, max);
  bar->setPageStep(t_.rows());
  if ((follow && atBottom) || t_.altScreen()) bar->setValue(max);
}

std::pair<int, int> TerminalView::cellAt(QPoint p) const {
  const int col = std::clamp((p.x() - padding_.left()) / cellW_, 0, std::max(t_.cols() - 1, 0));
  const int row = (p.y() - padding_.top()) / cellH_ - (p.y() < padding_.top() ? 1 : 0);
  return {col, topLine() + row};
}

QRect TerminalView::cellRect(int col, int screenRow) const {
  return {padding_.left() + col * cellW_, padding_.top() + screenRow * cellH_, cellW_, cellH_};
}

void TerminalView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  p.fillRect(viewport()->rect(), rgb(0x1E1E1E));
  p.setFont(font());
  const int top = topLine();
  std::pair<int, int> a{0, 0}, b{0, 0};
  if (hasSelection()) std::tie(a, b) = std::minmax(*selStart_, *selEnd_);
  for (int r = 0; r < t_.rows(); ++r) {
    const int line = top + r;
    if (line >= t_.lineCount()) break;
    for (int c = 0; c < t_.cols(); ++c) {
      const TerminalCell cell = t_.cellAt(line, c);
      QRect rect = cellRect(c, r);
      rect.setWidth(cellW_ * std::max<int>(cell.width, 1));
      const bool selected = hasSelection() && std::make_pair(line, c) >= a && std::make_pair(line, c) < b;
      if (selected) {
        p.fillRect(rect, QColor(0xAE, 0xAF, 0xAD, 0xAA));
      } else if (!cell.defaultBg) {
        p.fillRect(rect, rgb(cell.bg));
      }
      if (cell.ch > 32) {
        QFont f = font();
        f.setBold(cell.bold);
        f.setItalic(cell.italic);
        f.setUnderline(cell.underline);
        p.setFont(f);
        p.setPen(rgb(cell.fg));
        p.drawText(rect.left(), rect.top() + ascent_, QString::fromUcs4(&cell.ch, 1));
      }
      c += std::max<int>(cell.width, 1) - 1;
    }
  }
  // A block cursor when the screen's cursor row is shown.
  const int cursorLine = t_.scrollbackLines() + t_.cursorRow();
  if (hasFocus() && cursorLine >= top && cursorLine < top + t_.rows())
    p.fillRect(cellRect(t_.cursorCol(), cursorLine - top), QColor(0xAE, 0xAF, 0xAD, 0xAA));
}

QString TerminalView::selectedText() const {
  if (!hasSelection()) return {};
  auto [a, b] = std::minmax(*selStart_, *selEnd_);
  return t_.textBetween(a.first, a.second, b.first, b.second - 1);
}

void TerminalView::clearSelection() {
  selStart_.reset();
  selEnd_.reset();
  viewport()->update();
}

int TerminalView::mods(Qt::KeyboardModifiers m) const {
  return terminalMouseModifierCode(m & Qt::ShiftModifier, m & Qt::AltModifier, m & Qt::ControlModifier);
}

void TerminalView::keyPressEvent(QKeyEvent* e) {
  const Qt::KeyboardModifiers m = e->modifiers();
  if (isCommandModifier(m) && !(m & (Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier))) {
    if (e->key() == Qt::Key_C && hasSelection()) {
      copyText(selectedText());
      return;
    }
    if (e->key() == Qt::Key_V) {
      const QString text = pasteText();
      if (!text.isEmpty()) t_.paste(text);
      return;
    }
  }
  const bool shift = m & Qt::ShiftModifier, alt = m & Qt::AltModifier, ctrl = m & Qt::ControlModifier;
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
  if (const int k = vtermKey(e->key()); k != VTERM_KEY_NONE) {
    t_.keyInput(k, shift, alt, ctrl);
    return;
  }
  if (ctrl && e->key() >= Qt::Key_A && e->key() <= Qt::Key_Z) {
    t_.charInput(static_cast<char32_t>('a' + (e->key() - Qt::Key_A)), shift, alt, true);
    return;
  }
  const QString text = e->text();
  if (text.isEmpty()) return QAbstractScrollArea::keyPressEvent(e);
  for (char32_t c : text.toUcs4()) {
    if (c < 32 || c == 127) {
      t_.textInput(QString::fromUcs4(&c, 1));
    } else {
      t_.charInput(c, false, alt, ctrl);
    }
  }
}

void TerminalView::wheelEvent(QWheelEvent* e) {
  const auto [col, line] = cellAt(e->position().toPoint());
  const bool up = e->angleDelta().y() > 0;
  if (e->angleDelta().y() == 0) return;
  if (auto report = terminalWheelReport(t_, up, col, line - topLine())) {
    t_.textInput(*report);
    return;
  }
  if (t_.altScreen()) return;  // a full-screen program: no local scrolling
  verticalScrollBar()->setValue(verticalScrollBar()->value() + (up ? -3 : 3));
}

void TerminalView::mousePressEvent(QMouseEvent* e) {
  lastPos_ = e->position().toPoint();
  if (e->button() == Qt::RightButton) {
    if (hasSelection()) {
      copyText(selectedText());
      clearSelection();
    } else if (const QString text = pasteText(); !text.isEmpty()) {
      t_.paste(text);
    }
    return;
  }
  if (e->button() != Qt::LeftButton) return;
  setFocus(Qt::MouseFocusReason);
  const auto [col, line] = cellAt(lastPos_);
  if (drag_.handleDown(t_, col, line - topLine(), mods(e->modifiers()))) {
    clearSelection();
    return;
  }
  selecting_ = true;
  selStart_ = selEnd_ = std::make_pair(line, col);
  viewport()->update();
}

void TerminalView::mouseMoveEvent(QMouseEvent* e) {
  lastPos_ = e->position().toPoint();
  const auto [col, line] = cellAt(lastPos_);
  if (drag_.handleMove(t_, col, line - topLine(), mods(e->modifiers()), e->buttons() & Qt::LeftButton)) return;
  if (!selecting_ || !(e->buttons() & Qt::LeftButton)) return;
  selEnd_ = std::make_pair(line, col + 1);
  const int y = lastPos_.y();
  const int dir = y < 0 ? -1 : y >= viewport()->height() ? 1 : 0;
  if (dir != scrollDir_) {
    scrollDir_ = dir;
    timer_.stop();
    if (dir != 0) {
      autoScroll();
      timer_.start(kAutoScrollMs, [this] { autoScroll(); });
    }
  }
  viewport()->update();
}

void TerminalView::autoScroll() {
  QScrollBar* bar = verticalScrollBar();
  const int before = bar->value();
  bar->setValue(before + scrollDir_);
  if (bar->value() == before) timer_.stop();
  const auto [col, line] = cellAt(lastPos_);
  selEnd_ = std::make_pair(line, col + (scrollDir_ > 0 ? 1 : 0));
  viewport()->update();
}

void TerminalView::mouseReleaseEvent(QMouseEvent* e) {
  lastPos_ = e->position().toPoint();
  const auto [col, line] = cellAt(lastPos_);
  if (drag_.handleEnd(t_, col, line - topLine(), mods(e->modifiers()))) return;
  selecting_ = false;
  scrollDir_ = 0;
  timer_.stop();
}

}  // namespace veltrano::ui
