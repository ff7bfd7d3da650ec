// The checks of the self-update before it moves anything: the application
// name that goes into paths and shell text, the installed job definitions it
// backs up, the staged bundle's tree and identity, and the warnings that the
// update script prints. Root-side messages start with "[root-update] ".
//
// Plain functions on the caller's thread; the plist reads run PlistBuddy
// through SystemCommands (absent here: the runner's "not available" text).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"
#include "platform_base/system_commands.hpp"

namespace marivolte::updater {

// Letters, digits, "-" and "_", not starting with "-".
kmr_common::Status validate_app_name(std::string_view name);
// Contents and permission bits of a regular file (a link is refused).
kmr_common::Status copy_required_plist(const std::filesystem::path& from, const std::filesystem::path& to);
// Regular files and folders only; links only inside a "*.framework" folder,
// pointing inside it.
kmr_common::Status validate_update_bundle_tree(const std::filesystem::path& path,
                                               const std::optional<std::filesystem::path>& framework_root = std::nullopt);
kmr_common::Result<std::string> read_bundle_identifier(platform::SystemCommands& commands,
                                                       const std::filesystem::path& bundle);
kmr_common::Result<std::string> read_staged_bundle_version(platform::SystemCommands& commands,
                                                           const std::filesystem::path& plist);
// Warns about the script's cleanup and fallback markers; never fails.
void report_update_script_markers(std::string_view output);

}  // namespace marivolte::updater
