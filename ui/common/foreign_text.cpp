#include "ui/common/foreign_text.hpp"

#include <QChar>
#include <QList>
#include <QStringView>
#include <algorithm>

namespace veltrano::ui {
namespace {

// A text holding a right-to-left letter or an Arabic digit is drawn in an
// order of its own; anything else already reads left to right here.
bool turnsDirection(const QString& text) {
  for (const uint c : QStringView(text).toUcs4()) {
    const auto d = QChar::direction(c);
    if (d == QChar::DirR || d == QChar::DirAL || d == QChar::DirAN) return true;
  }
  return false;
}

// Each line isolated and forced left to right, so that neither its letters
// nor the digits beside them turn, nor the text around it.
QString leftToRight(const QString& text) {
  if (!turnsDirection(text)) return text;
  const QString open = QString(QChar(kIsolateOpen)) + QChar(kOverrideOpen);
  const QString close = QString(QChar(kOverrideClose)) + QChar(kIsolateClose);
  QStringList lines = text.split(QLatin1Char('\n'));
  for (QString& l : lines) {
    if (turnsDirection(l)) l = open + l + close;
  }
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

bool isBidiFormat(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isDefaultIgnorable(char32_t c) {
  // Unicode's Default_Ignorable_Code_Point: drawn as nothing, so a name can
  // hide one between its letters.
  return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
         (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0x3164 || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
         (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) ||
         (c >= 0xE0000 && c <= 0xE0FFF);
}

QString foreignText(const QString& text, qsizetype max, Breaks breaks, bool ellipsis) {
  qsizetype cut = std::min(text.size(), max);
  if (cut > 0 && cut < text.size() && text[cut - 1].isHighSurrogate()) --cut;
  QString out;
  out.reserve(cut + 1);
  for (const uint u : QStringView(text).left(cut).toUcs4()) {
    const char32_t c = u;
    if (isBidiFormat(c) || isDefaultIgnorable(c)) continue;
    const bool lineBreak = c == '\n' || c == '\r' || c == 0x2028 || c == 0x2029 || c == 0x85 || c == 0x0B || c == 0x0C;
    const bool control = c < 0x20 || (c >= 0x7F && c < 0xA0);
    if (!lineBreak && !control) {
      out += QString::fromUcs4(&c, 1);
    } else if (breaks == Breaks::kept && c == '\n') {
      out += QLatin1Char('\n');
    } else if (breaks == Breaks::marks) {
      out += QChar(lineBreak ? 0x23CE : 0xFFFD);
    } else {
      out += QLatin1Char(' ');
    }
  }
  if (ellipsis && cut < text.size()) out += QChar(0x2026);
  return leftToRight(out);
}

QString breakableRuns(const QString& text, qsizetype run) {
  QString out;
  out.reserve(text.size() + text.size() / std::max<qsizetype>(run, 1));
  qsizetype n = 0;
  for (const QChar c : text) {
    n = c.isSpace() ? 0 : n + 1;
    if (n > run && !c.isLowSurrogate()) {
      out += QChar(0x200B);
      n = 1;
    }
    out += c;
  }
  return out;
}

}  // namespace veltrano::ui
