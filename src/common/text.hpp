// Small text helpers shared by the common module.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace marivolte::common {

std::string ascii_lower(std::string_view s);
// Unicode lower case of UTF-8 text (full mapping, no locale rules); bytes
// that are not UTF-8 are kept as they are.
std::string utf8_lower(std::string_view s);
// Unicode upper case, the same way.
std::string utf8_upper(std::string_view s);
void replace_all(std::string& s, std::string_view from, std::string_view to);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string_view trim(std::string_view s);
// Trims Unicode White_Space code points (U+00A0, U+3000, ...) as well as ASCII blanks.
std::string_view trim_unicode_space(std::string_view s);
bool is_unicode_white_space(char32_t c);
// The code points of UTF-8 text; a byte that starts no valid sequence stands for itself.
std::u32string utf8_code_points(std::string_view s);

}  // namespace marivolte::common
