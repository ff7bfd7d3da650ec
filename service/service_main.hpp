// The root daemon's entry: the custom client file first (its name and
// built-in settings apply to everything after), then either the unit writer
// (`--write-plists` as the first argument) or the logger and service mode.
// Main thread only.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace marivolte::service {

// args: the process arguments, program path first. The exit status.
int service_main(const std::vector<std::string>& args, std::ostream& err);

}  // namespace marivolte::service
