// The one-shot commands of the command line (`--get-id`, `--option`, ...):
// small jobs, usually run as root against an installed copy, that print a
// result and end the process. Called by core_main on the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core_main/core_main.hpp"
#include "core_main/flags.hpp"
#include "updater/update_check.hpp"

namespace marivolte::core_main {

bool is_settings_disabled_for_cli();
std::optional<std::string> get_arg_value(const std::vector<std::string>& args, std::string_view name);

// The outcome of core_main for a one-shot command of the flag table, whose
// values the table has checked. A refusal's text goes to stderr (status 1).
kmr_common::Result<CoreMainOutcome> run_command(Action action, CoreMainEnv& env);

// Imports the main and second settings files from another location.
// A failure is returned (and logged) so that the command reports it.
kmr_common::Status import_config(const std::filesystem::path& path);

// The update check's rule for release ids, also applied to offline update metadata.
using updater::parse_release_version;

}  // namespace marivolte::core_main
