#include "ui/models/terminal_input.hpp"

#include <QList>
#include <QTextBoundaryFinder>

namespace veltrano::ui {
namespace {

bool oneGrapheme(const QString& text) {
  if (text.isEmpty()) return false;
  QTextBoundaryFinder f(QTextBoundaryFinder::Grapheme, text);
  return f.toNextBoundary() == text.size();
}

QString ctrlMap(const QString& text) {
  if (!oneGrapheme(text)) return text;
  const auto cps = text.toUcs4();
  if (cps.size() != 1) return text;
  const char32_t c = cps[0];
  char32_t r = c;
  if (c >= 'a' && c <= 'z') {
    r = c - 96;
  } else if (c >= 'A' && c <= 'Z') {
    r = c - 64;
  } else if (c == ' ') {
    r = 0;
  } else if (c == '/' || c == '_') {
    r = 31;
  } else if (c == '[') {
    r = 27;
  } else if (c == '\\') {
    r = 28;
  } else if (c == ']') {
    r = 29;
  } else if (c == '^') {
    r = 30;
  }
  return r == c ? text : QString(QChar(static_cast<char16_t>(r)));
}

}  // namespace

bool shouldApplyTerminalInputModifiers(const QString& text) {
  return oneGrapheme(text) && text.at(0).unicode() > 31 && text.at(0).unicode() != 127;
}

QString applyTerminalInputModifiers(const QString& text, bool alt, bool ctrl) {
  QString out = ctrl ? ctrlMap(text) : text;
  if (alt) out.prepend(QChar(0x1B));
  return out;
}

QString terminalPastePayload(const QString& text, bool bracketedPaste) {
  return bracketedPaste ? QStringLiteral("\x1b[200~") + text + QStringLiteral("\x1b[201~") : text;
}

QString prepareTerminalInputPayload(const QString& text, bool alt, bool bracketedPaste, bool ctrl,
                                    TerminalInputSource source) {
  if (source == TerminalInputSource::paste) return terminalPastePayload(text, bracketedPaste);
  if ((ctrl || alt) && shouldApplyTerminalInputModifiers(text)) return applyTerminalInputModifiers(text, alt, ctrl);
  return text;
}

bool shouldHandleTerminalPasteShortcut(bool alt, bool ctrl, bool keyDown, bool keyRepeat, bool keyIsV, bool meta,
                                       bool enabled, bool shift) {
  return enabled && (keyDown || keyRepeat) && keyIsV && meta && !alt && !ctrl && !shift;
}

}  // namespace veltrano::ui
