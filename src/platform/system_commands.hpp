// System commands of the platform layer: runs a program of the system
// (loginctl, systemctl, ...) with its arguments and waits for it.
//
// The Linux backend spawns the program found in PATH and reports its exit; a
// program that is not installed gives a clear error. Any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace platform {

class SystemCommands {
 public:
  virtual ~SystemCommands() = default;
  // The exit code of the program; an error when it could not run.
  virtual kmr_common::Result<int> run(const std::vector<std::string>& argv) = 0;
};

std::unique_ptr<SystemCommands> make_system_commands();

// Restarts the machine ("systemctl reboot"); an error when that did not start.
kmr_common::Status restart_system(SystemCommands& commands);

}  // namespace platform
