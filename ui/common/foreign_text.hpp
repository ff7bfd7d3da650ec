// The one filter for a text a peer, a server or a neighbour wrote, before it
// is shown: cut to a length, line breaks and control characters shown as
// marks or as spaces, and the bidirectional formatting characters dropped,
// so that a name can neither take more than its line, pose as a second line,
// nor draw its letters in another order than they are stored.
// Pure functions.
#pragma once

#include <QString>

namespace veltrano::ui {

inline constexpr qsizetype kMaxForeignTextLength = 256;

enum class Breaks {
  spaces,  // one line: every break and control becomes a space
  marks,   // a break becomes U+23CE, another control U+FFFD
  kept,    // "\n" stays (a tool tip, a note), other controls become spaces
};

// At most `max` characters (a pair of surrogates is not split), with U+2026
// appended when it was cut and `ellipsis` is set.
QString foreignText(const QString& text, qsizetype max = kMaxForeignTextLength, Breaks breaks = Breaks::spaces,
                    bool ellipsis = false);
// The text with a zero-width space after every `run` characters without a
// blank, so that a label may wrap it anywhere instead of growing as wide as
// its longest word.
QString breakableRuns(const QString& text, qsizetype run);
// The characters that turn the order of what follows them.
bool isBidiFormat(char32_t c);

}  // namespace veltrano::ui
