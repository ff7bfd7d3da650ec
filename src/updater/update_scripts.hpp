// The texts shared by the update runs: the common part of the root shell
// programs, how a body takes it in, and the AppleScript string escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marivolte::updater {

std::string update_common_shell();
// The body with its "#UPDATE_COMMON#" line replaced by the common part
// (escaped for an AppleScript string when the body is one).
std::string with_common_shell(std::string_view body, bool escaped);
std::string apple_script_escape(std::string_view text);

}  // namespace marivolte::updater
