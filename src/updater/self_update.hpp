// The user-side update: a user's process replaces the installed application
// with a new one through a root shell program, which an AppleScript runs with
// administrator rights. Two programs exist: the plain one (the bundle swap
// only: no job definitions, or "stop-service" set) and the service one, the
// embedded "update.scpt" (the swap inside a transaction that also stops,
// rewrites, restarts and checks the daemon and agent jobs). Both copy the
// source into a root-only folder and, for an image, rehash that copy before
// anything is staged; they end only the old bundle's processes of the
// updated users (TERM, then KILL after 5 s).
//
// update_me() blocks its caller (a bridge worker or the command line) until
// the script returns; never the UI thread. Its surroundings come through
// SelfUpdateEnv so tests see the exact command lines.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"
#include "platform_base/system_commands.hpp"

namespace marivolte::updater {

struct SelfUpdateEnv {
  std::shared_ptr<platform::SystemCommands> commands;
  std::function<std::string()> app_name;
  // Both job definitions are installed (install_service without prompt).
  std::function<bool()> services_installed;
  // The option "stop-service" judged as a boolean.
  std::function<bool()> stop_service;
  std::function<std::optional<std::string>()> bundle_identifier;
  std::function<std::string()> console_user_name;
  // This process runs the background server.
  std::function<bool()> is_server;
  std::function<uint32_t()> pid;
  // The installed application the new version is opened from.
  std::filesystem::path installed_bundle;
  std::function<std::filesystem::path()> current_exe;
  std::function<void(std::chrono::milliseconds)> pause;
  // Asks the running application to end (after a verified hand-off).
  std::function<void()> quit;
};
SelfUpdateEnv process_self_update_env();

// `sha256`: the verified image's digest; without one, `source` must be an
// application folder. The command line's `--update` without a digest is
// refused before this (update_from_current_bundle), so nothing unsigned runs.
kmr_common::Status update_me(const std::string& source, const std::optional<std::string>& sha256,
                             const SelfUpdateEnv& env = process_self_update_env());

// The signed image handed to update_me through its private, rehashed copy
// (updater::update_from_verified_dmg), then the application asked to end.
kmr_common::Status update_from_verified_dmg(const std::string& path, std::string_view sha256,
                                            std::optional<uint64_t> size,
                                            const SelfUpdateEnv& env = process_self_update_env());

// `--update` without arguments: the running bundle has no signed digest, so
// this is refused ("an update without a verified digest is refused").
kmr_common::Status update_from_current_bundle(const SelfUpdateEnv& env = process_self_update_env());

// The scripts' texts, for the runner and the tests.
std::string plain_update_shell();         // the root program of the plain script ($1..$7)
std::string plain_update_apple_script();  // its AppleScript wrapper
std::string relaunch_program();           // waits for the old process, then opens the new version
// The shell program inside an AppleScript's `set update_sh to "..."`.
std::optional<std::string> shell_of_apple_script(std::string_view script);

}  // namespace marivolte::updater
