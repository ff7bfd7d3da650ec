// System commands of the platform layer: runs a program of the system
// (loginctl, systemctl, cmdkey, ...) with its arguments, never through a
// shell, and waits for it, or starts one that lives on by itself (mstsc).
//
// The Linux backend spawns the program found in PATH and reports its exit; a
// program that is not installed gives "<name> is not available on this
// machine". Secrets go through run_with_input(), never into argv or the
// environment, where other users of the machine could read them. capture()
// keeps the program's standard output and kills it (with anything it
// started) once its time is up. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace platform {

// What a program printed and how it ended.
struct CommandOutput {
  int exit_code = 0;
  std::string out;
};

// Tool outputs are a few lines; a program that prints more is cut here so a
// runaway one cannot fill the memory.
inline constexpr size_t kMaxCapturedOutput = size_t{1} << 20;

class SystemCommands {
 public:
  virtual ~SystemCommands() = default;
  // The exit code of the program; an error when it could not run.
  virtual kmr_common::Result<int> run(const std::vector<std::string>& argv) = 0;
  // As run(), with `input` written to the program's standard input; its
  // output is discarded.
  virtual kmr_common::Result<int> run_with_input(const std::vector<std::string>& argv, std::string_view input) = 0;
  // Starts the program without waiting for it; it inherits the standard
  // streams and is nobody's child to reap.
  virtual kmr_common::Status start_detached(const std::vector<std::string>& argv) = 0;
  // As run(), with the standard output kept (at most kMaxCapturedOutput
  // bytes) and the standard error discarded; after `timeout` the program's
  // process group is killed and the result is "<name> did not finish within
  // <ms> ms".
  virtual kmr_common::Result<CommandOutput> capture(const std::vector<std::string>& argv,
                                                    std::chrono::milliseconds timeout) = 0;
};

std::unique_ptr<SystemCommands> make_system_commands();

// Restarts the machine ("systemctl reboot"); an error when that did not start.
kmr_common::Status restart_system(SystemCommands& commands);

}  // namespace platform
