// The remote terminal's input text: the terminal's Ctrl and Alt toggles on
// one typed character, bracketed-paste markers around pastes, and its paste
// shortcut (Command-V, the Command rule of options.hpp). Pure functions.
#pragma once

#include <QString>

namespace veltrano::ui {

enum class TerminalInputSource { keyboard, paste };

QString prepareTerminalInputPayload(const QString& text, bool alt, bool bracketedPaste, bool ctrl,
                                    TerminalInputSource source);
QString applyTerminalInputModifiers(const QString& text, bool alt, bool ctrl);
bool shouldApplyTerminalInputModifiers(const QString& text);
QString terminalPastePayload(const QString& text, bool bracketedPaste);
// keyIsV: the logical key is V; meta: Command is held.
bool shouldHandleTerminalPasteShortcut(bool alt, bool ctrl, bool keyDown, bool keyRepeat, bool keyIsV, bool meta,
                                       bool enabled, bool shift);

}  // namespace veltrano::ui
