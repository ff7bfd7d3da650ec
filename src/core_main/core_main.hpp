// core_main: the process entry of every role on the user's side.
//
// Reads the process arguments and either runs a process mode or a one-shot
// command and reports that the process is done, forwards a connection request
// to an already running main window, or tells the host to start the UI.
// Runs once per process on the host's main thread, before any window exists;
// process modes keep that thread until they end.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core_main/flags.hpp"
#include "core_main/services.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::core_main {

// The command or mode has run; the process ends with status 0.
struct Done {
  friend bool operator==(const Done&, const Done&) = default;
};
// The UI is to start in this process.
struct LaunchList {
  std::vector<std::string> args;
  friend bool operator==(const LaunchList&, const LaunchList&) = default;
};
// The command has failed and said why on stderr; the process ends with this
// status (2: not a command line of the flag table, 1: a refusal).
struct Failed {
  int status = 1;
  friend bool operator==(const Failed&, const Failed&) = default;
};
using CoreMainOutcome = std::variant<Done, LaunchList, Failed>;

// Build constants.
std::string_view build_date();

struct CoreMainEnv {
  std::vector<std::string> args;  // without the program path
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Ends the process with a status of its own (`--deploy`).
  std::function<void(int)> exit;
  // Sets up file logging once with the log name.
  std::function<void(const std::string& log_name)> init_log;
  // Reads and applies the custom client configuration.
  std::function<void()> read_custom_client;
  // Applies what an earlier crash left and installs the crash handler.
  std::function<void()> install_crash_handler;
  CoreServices services;
};

// The environment of this process.
CoreMainEnv process_env();

kmr_common::Result<CoreMainOutcome> core_main(CoreMainEnv& env);

// The pieces of the entry, exposed for tests.
std::string log_name_for(const std::vector<std::string>& args);
// The link of a connection request, nothing when no peer ID was given.
std::optional<std::string> connection_link(const std::vector<std::string>& all_args, std::string_view app_name);
bool is_connection_flag(std::string_view a);

}  // namespace marivolte::core_main
