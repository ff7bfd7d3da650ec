// UTF-8 checks and conversion shared by every layer: the record runtime
// refuses invalid text with is_valid_utf8, and builders of texts that come
// from bytes (file names, settings, HTTP bodies) convert with utf8_lossy.
// Pure functions, any thread.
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
void append_utf8(std::string& out, char32_t cp);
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
size_t utf8_complete_length(std::string_view s);
// The first index at or after i that is not a continuation byte, looking at
// most three bytes ahead: where a cut at i may start without splitting a
// character.
size_t utf8_boundary_from(std::string_view s, size_t i);
// The first `chars` characters of s (an invalid byte counts as one).
std::string_view utf8_prefix(std::string_view s, size_t chars);
// ISO 8859-1 bytes as UTF-8 text.
std::string utf8_from_latin1(std::string_view bytes);

}  // namespace kmr_common
