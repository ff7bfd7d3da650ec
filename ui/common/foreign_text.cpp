#include "ui/common/foreign_text.hpp"

#include <QList>
#include <QStringView>
#include <algorithm>

namespace veltrano::ui {

bool isBidiFormat(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

QString foreignText(const QString& text, qsizetype max, Breaks breaks, bool ellipsis) {
  qsizetype cut = std::min(text.size(), max);
  if (cut > 0 && cut < text.size() && text[cut - 1].isHighSurrogate()) --cut;
  QString out;
  out.reserve(cut + 1);
  for (const uint u : QStringView(text).left(cut).toUcs4()) {
    const char32_t c = u;
    if (isBidiFormat(c)) continue;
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
  return out;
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
