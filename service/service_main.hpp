// The root daemon's entry: the custom client file first (its name and
// built-in settings apply to everything after), then either the unit writer
// (`--write-units`, formerly `--write-plists`) or the logger and service
// mode. Any other argument is a usage error (status 2), a user other than
// root is refused (status 1), both before any path is touched.
// Main thread only.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace marivolte::service {

// args: the process arguments, program path first. The exit status.
int service_main(const std::vector<std::string>& args, std::ostream& err);

}  // namespace marivolte::service
