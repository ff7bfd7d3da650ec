// UTF-8 checks and conversion shared by every layer: the record runtime
// refuses invalid text with is_valid_utf8, and builders of texts that come
// from bytes (file names, settings, HTTP bodies) convert with utf8_lossy.
// Pure functions, any thread. The inline ones are the UI's too (through the
// bridge's veltrano_utf8.hpp), which links no core library of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kmr_common {

// Well-formed UTF-8: no overlong forms, surrogates or numbers past U+10FFFF.
bool is_valid_utf8(std::string_view s);
// The bytes as UTF-8 text; every invalid sequence becomes U+FFFD, valid text
// comes back unchanged.
std::string utf8_lossy(std::string_view bytes);
inline std::string utf8_lossy(std::span<const uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// The scalar value of the valid sequence at s[i], with i moved past it; none,
// and i left alone, where no valid sequence starts (i must be below s.size()).
std::optional<char32_t> next_scalar(std::string_view s, size_t& i);
// The text in UTF-16 code units; each invalid sequence becomes U+FFFD as in
// utf8_lossy.
std::u16string utf16_of(std::string_view s);
// Appends one code point as UTF-8 (no check for surrogates or range).
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
inline std::string utf8_of(char32_t cp) {
  std::string s;
  append_utf8(s, cp);
  return s;
}
// Number of Unicode scalar values in valid UTF-8 text (bytes otherwise).
size_t utf8_length(std::string_view s);
// The length of s without the start of a character it ends inside (a lead
// byte and fewer continuation bytes than it announces): what a reader of a
// byte stream passes on now, keeping the rest for the next read.
inline size_t utf8_complete_length(std::string_view s) {
  const size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    const size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 1;
    return back < len ? n - back : n;
  }
  return n;
}
// The first index at or after i that is not a continuation byte, looking at
// most three bytes ahead: where a cut at i may start without splitting a
// character.
inline size_t utf8_boundary_from(std::string_view s, size_t i) {
  for (int k = 0; k < 3 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) ++i;
  return i;
}
// The first `chars` characters of s (an invalid byte counts as one).
std::string_view utf8_prefix(std::string_view s, size_t chars);
// ISO 8859-1 bytes as UTF-8 text.
std::string utf8_from_latin1(std::string_view bytes);

}  // namespace kmr_common
