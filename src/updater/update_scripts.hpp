// The texts shared by the update runs: the common part of the root shell
// programs, how a body takes it in, and the AppleScript string escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace marivolte::updater {

// The program with its "#END_PROCESSES#" line replaced by the stop loop
// every update program uses (TERM, then KILL what is left after 5 s).
std::string with_shared_functions(std::string_view program);
std::string update_common_shell();
// The body with its "#UPDATE_COMMON#" line replaced by the common part
// (escaped for an AppleScript string when the body is one).
std::string with_common_shell(std::string_view body, bool escaped);
std::string apple_script_escape(std::string_view text);

}  // namespace marivolte::updater
