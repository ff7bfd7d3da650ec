// Texts a hostile peer, server or neighbour writes, and what every widget
// that shows one must hold: one line, no control, no bidi formatting
// character but the filter's own frame of a line that would turn, no
// invisible character, a bounded length, and tool tips that render as plain
// text.
#pragma once

#include <gtest/gtest.h>

#include <QList>
#include <QString>
#include <vector>

#include "ui/common/foreign_text.hpp"
#include "ui/common/msgbox.hpp"

namespace veltrano::ui::testing {

struct HostileText {
  const char* why;
  QString text;
  QString shown;  // what a one-line place shows (before eliding), empty: only the rules below
};

// A line as the filter frames one that holds a right-to-left letter.
inline QString leftToRightLine(const QString& line) {
  return QString(QChar(kIsolateOpen)) + QChar(kOverrideOpen) + line + QChar(kOverrideClose) + QChar(kIsolateClose);
}

inline std::vector<HostileText> hostileTexts() {
  return {
      {"a bidi override turns the file type", QString::fromUtf8("Office-PC \u202Etxt.exe"), "Office-PC txt.exe"},
      {"an override turns a number round", QString::fromUtf8("\u202E0010 555 1+"), "0010 555 1+"},
      {"an upload whose name reads as another type", QString::fromUtf8("invoice\u202Efdp.exe"), "invoicefdp.exe"},
      {"isolates and marks", QString::fromUtf8("a\u2066b\u2069c\u200F\u061Cd"), "abcd"},
      {"a second line poses as the ID line", "Eve\nID: 123 456 789", "Eve ID: 123 456 789"},
      {"controls", QString("x\ty") + QChar(0x1B) + "[2J" + QChar(0x85) + "z", "x y [2J z"},
      {"rich text", "<h1>big</h1><img src=\"/etc/passwd\"><table><tr><td>t", ""},
      {"a huge name", QString(100000, QChar('W')), ""},
      {"one right-to-left letter turns the digits after it", QString::fromUtf8("Call \u05D0 0100 555 1"),
       leftToRightLine(QString::fromUtf8("Call \u05D0 0100 555 1"))},
      {"an Arabic name and Arabic digits", QString::fromUtf8("\u0633\u0627\u0645 \u0661\u0662 34"),
       leftToRightLine(QString::fromUtf8("\u0633\u0627\u0645 \u0661\u0662 34"))},
      {"zero-width characters hide in a name", QString::fromUtf8("Pay\u200Bpal\u200C\u200D\u2060\uFEFF\u00AD"), "Paypal"},
  };
}

// The line without the filter's frame, if it has one.
inline QString unframed(const QString& line) {
  QString s = line;
  const QString open = QString(QChar(kIsolateOpen)) + QChar(kOverrideOpen);
  const QString close = QString(QChar(kOverrideClose)) + QChar(kIsolateClose);
  for (qsizetype at = s.indexOf(open); at >= 0; at = s.indexOf(open)) {
    // An elided line may have lost its end.
    const qsizetype end = s.indexOf(close, at);
    if (end >= 0) s.remove(end, close.size());
    s.remove(at, open.size());
  }
  return s;
}

// Whether the text holds a control or a bidi formatting character outside
// the filter's frames.
inline bool hasBidiOrControl(const QString& framed) {
  const QString s = unframed(framed);
  for (const uint c : s.toUcs4())
    if (isBidiFormat(c) || c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) return true;
  return false;
}

// `shown` is what a place of several lines shows: each line plain, `max` in all.
// U+200B aside, which our own layout puts into long runs.
inline bool hasInvisible(const QString& s) {
  for (const uint c : s.toUcs4())
    if (c != 0x200B && isDefaultIgnorable(c) && !isBidiFormat(c)) return true;
  return false;
}

inline void expectPlainLines(const QString& shown, qsizetype max, const HostileText& h) {
  for (const QString& line : shown.split(QLatin1Char('\n'))) EXPECT_FALSE(hasBidiOrControl(line)) << h.why;
  EXPECT_FALSE(hasInvisible(shown)) << h.why;
  EXPECT_LE(unframed(shown).size(), max + 1) << h.why;
}

// `shown` is what a one-line place of at most `max` characters shows.
inline void expectPlainLine(const QString& shown, qsizetype max, const HostileText& h) {
  EXPECT_FALSE(hasBidiOrControl(shown)) << h.why;
  EXPECT_FALSE(hasInvisible(shown)) << h.why;
  EXPECT_LE(unframed(shown).size(), max + 1) << h.why;
}

// A tool tip of a foreign text: the escaped text in one plain paragraph.
inline void expectPlainToolTip(const QString& tip, const HostileText& h) {
  EXPECT_TRUE(tip.startsWith(QStringLiteral("<p style=\"white-space:pre-wrap\">"))) << h.why << ": " << tip.left(80).toStdString();
  EXPECT_FALSE(tip.contains(QStringLiteral("<img")) || tip.contains(QStringLiteral("<h1")) || tip.contains(QStringLiteral("<table")))
      << h.why;
  EXPECT_FALSE(hasBidiOrControl(tip)) << h.why;
  EXPECT_LE(tip.size(), kMaxToolTipLength * 6 + 64) << h.why;
}

}  // namespace veltrano::ui::testing
