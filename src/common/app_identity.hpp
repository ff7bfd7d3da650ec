// The application's identity filled into script and service templates, and the
// default directory for session recordings.
// Plain functions on the caller's thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace marivolte::common {

// bundle_id: the main bundle's identifier when it can be read.
std::string fill_app_identity(std::string_view templ, const std::optional<std::string>& bundle_id);

// Creates the path with its parents when missing; the path when it exists afterwards, else "".
std::string ensure_dir(const std::filesystem::path& p);

struct VideoDirSources {
  std::string option;  // the `video-save-directory` option as stored
  std::optional<std::filesystem::path> videos, desktop, home;  // the user-directory reader
  std::optional<std::filesystem::path> console_home;           // the console user's home
  std::optional<std::filesystem::path> exe_dir;                // the running executable's directory
};
std::string default_video_save_directory(const VideoDirSources& s);
// The same for this process: the option as the local settings file holds it now.
std::string default_video_save_directory();
// The sources of this process: XDG user directories, HOME and /proc/self/exe.
VideoDirSources system_video_dir_sources(std::string option);

}  // namespace marivolte::common
