// The one translation lookup for every shown text.
//
// A key (an English sentence or a snake_case identifier) and a locale give the
// text in the user's language; a key found nowhere is shown as it is. The
// language tables are built once on first use and only read afterwards; any
// thread may translate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marivolte::common {

// The language code for a locale such as en-US, zh-Hans-CN or pt_BR, before
// the `lang` option is considered.
std::string language_for_locale(std::string_view locale);

std::string translate_locale(std::string_view key, std::string_view locale);
std::string translate_sys_locale(std::string_view key);
std::string finish_translation(std::string text, const std::optional<std::string>& value, std::string_view key);

// The system locale from the C/POSIX environment (LC_ALL, LC_MESSAGES, LANG);
// empty when unknown.
std::string system_locale();

}  // namespace marivolte::common
