// The process's own arguments as the host keeps them, and a start of this
// executable that hands its child a text on standard input.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace marivolte::common {

// The host takes secrets off its command line before anything reads it and
// adopts the arguments it kept: process_args() answers these from then on.
void adopt_process_args(std::vector<std::string> args);

// run_me, with the child's standard input a pipe that holds `input` and a
// line end and then ends: a secret goes there instead of onto the command
// line, which every local user can read. `input` stays below PIPE_BUF.
kmr_common::Result<pid_t> run_me_with_input(const std::vector<std::string>& args, const std::string& input);

}  // namespace marivolte::common
