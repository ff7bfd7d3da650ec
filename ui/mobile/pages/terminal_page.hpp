// The touch front end's part of a terminal page: its paste shortcut.
// Command-V (Ctrl, Alt and Shift up) pastes the clipboard's plain text into
// the terminal while either of the page's two paste flags is set.
#pragma once

#include <QPointer>

#include <functional>
#include <utility>

class QKeyEvent;

namespace veltrano::ui {

class TerminalModel;

class TouchTerminalKeys {
 public:
  TouchTerminalKeys(TerminalModel& model, std::function<void()> clearSelection)
      : model_(&model), clearSelection_(std::move(clearSelection)) {}
  // Set by the touch front end's own parts.
  bool pasteShortcutFlag = false, otherPasteShortcutFlag = false;
  // True when the key was the paste shortcut (then it pasted).
  bool handleTerminalKeyEvent(const QKeyEvent& e);
  void pasteClipboardText();

 private:
  QPointer<TerminalModel> model_;
  std::function<void()> clearSelection_;
};

}  // namespace veltrano::ui
