// Locations of the settings files, the log folder and the IPC sockets.
//
// Linux mapping of the design's folders: the settings folder is
// $XDG_CONFIG_HOME/<ORG>.<APP_NAME> (default ~/.config/...), the log folder
// $XDG_STATE_HOME/<APP_NAME>/log (default ~/.local/state/...). Paths are worked
// out on every call from the environment and the current APP_NAME and ORG;
// nothing is cached and nothing is created here. Any thread may call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kmr_common::config {

// Rewrites every "Application Support" to "Preferences" in a UTF-8 path; a path
// that is not valid UTF-8 is returned unchanged.
std::filesystem::path to_preferences_path(const std::filesystem::path& p);

// A user's runtime folder as the login manager makes it (/run/user/<uid>, a
// folder of that user's under a root folder nobody else writes to), while
// the user has a login session; never root's.
std::optional<std::string> user_runtime_dir(uint32_t uid);

// The IPC socket folder of a uid and postfix: below "/run/<app>" (APP_NAME in
// lower case; only root makes names there) "service" for the root daemon's
// sockets ("_service", "_uinput_*") and "root" for root's others; a user's in
// "<APP_NAME>" of its runtime folder, else "/tmp/<APP_NAME>-<uid>". From the
// uid alone, so all of a user's processes and root's find the same folder.
std::string ipc_dir(uint32_t uid, std::string_view postfix);

// The path statics shared by the settings records (`Config::path`, ...).
struct ConfigPaths {
  // The user's home: HOME, else the password database, else the working
  // directory, else TMPDIR or /tmp.
  static std::filesystem::path get_home();
  // The settings folder joined with a name; empty when there is no home.
  static std::filesystem::path path(const std::filesystem::path& name);
  // The settings file of a suffix: <folder>/<APP_NAME><suffix>.toml.
  static std::filesystem::path file_(std::string_view suffix);
  static std::filesystem::path log_path();
  static std::string ipc_path(std::string_view postfix);
  static std::string ipc_path_for_uid(uint32_t uid, std::string_view postfix);

  friend bool operator==(const ConfigPaths&, const ConfigPaths&) = default;
};

namespace testing {
// Moves the folder under which user_runtime_dir looks ("/run/user").
void set_runtime_base(std::string path);
}  // namespace testing

// The settings folder alone (empty when there is no home).
std::filesystem::path settings_folder();

}  // namespace kmr_common::config
