#include "ui/mobile/pages/terminal_page.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>

#include "ui/models/terminal_input.hpp"
#include "ui/models/terminal_model.hpp"

namespace veltrano::ui {

bool TouchTerminalKeys::handleTerminalKeyEvent(const QKeyEvent& e) {
  const Qt::KeyboardModifiers m = e.modifiers();
  const bool down = e.type() == QEvent::KeyPress;
  if (!shouldHandleTerminalPasteShortcut(m & Qt::AltModifier, m & Qt::ControlModifier, down && !e.isAutoRepeat(),
                                         down && e.isAutoRepeat(), e.key() == Qt::Key_V, m & Qt::MetaModifier,
                                         pasteShortcutFlag || otherPasteShortcutFlag, m & Qt::ShiftModifier))
    return false;
  pasteClipboardText();
  return true;
}

void TouchTerminalKeys::pasteClipboardText() {
  const QString text = QGuiApplication::clipboard()->text();
  if (text.isEmpty() || !model_) return;
  model_->pasteText(text);
  if (model_ && clearSelection_) clearSelection_();
}

}  // namespace veltrano::ui
