// The one filter for a text a peer, a server or a neighbour wrote, before it
// is shown: cut to a length, line breaks and control characters shown as
// marks or as spaces, the bidirectional formatting and the invisible
// (default-ignorable) characters dropped, and a line that holds a
// right-to-left letter or an Arabic digit isolated and forced left to right,
// so that a name can neither take more than its line, pose as a second line,
// hide a character, nor draw its letters, or the digits beside them, in
// another order than they are stored.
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
// `text` with a break chance (U+200B) after every `run` characters without a
// space, so that a wrapped line never runs past its box.
QString breakableRuns(const QString& text, qsizetype run);
// The characters that turn the order of what follows them.
bool isBidiFormat(char32_t c);
// The characters Unicode draws as nothing (zero-width spaces and joiners,
// the word joiner, the byte order mark, variation selectors, tags, ...).
bool isDefaultIgnorable(char32_t c);
// The frame the filter puts around a line that would turn: left-to-right
// isolate and override, and their ends.
inline constexpr char16_t kIsolateOpen = 0x2066, kOverrideOpen = 0x202D, kOverrideClose = 0x202C,
                          kIsolateClose = 0x2069;

}  // namespace veltrano::ui
