// Byte sequences that are not UTF-8 and that a hand-made decoder easily lets
// by: overlong forms, surrogates, code points past U+10FFFF, stray and cut
// sequences. Every reader of text from outside refuses each of them.
#pragma once

#include <string>
#include <vector>

namespace tests {

struct RefusedUtf8 {
  const char* what;
  std::string bytes;
};

inline const std::vector<RefusedUtf8>& refused_utf8() {
  static const std::vector<RefusedUtf8> cases = {
      {"overlong '/' in two bytes", "\xC0\xAF"},
      {"overlong space in two bytes", "\xC0\xA0"},
      {"overlong '/' in three bytes", "\xE0\x80\xAF"},
      {"overlong '/' in four bytes", "\xF0\x80\x80\xAF"},
      {"high surrogate", "\xED\xA0\x80"},
      {"low surrogate", "\xED\xBF\xBF"},
      {"U+110000", "\xF4\x90\x80\x80"},
      {"lead byte F5", "\xF5\x80\x80\x80"},
      {"lead byte F7", "\xF7\xBF\xBF\xBF"},
      {"stray continuation byte", "\x80"},
      {"cut sequence", "\xE2\x82"},
  };
  return cases;
}

}  // namespace tests
