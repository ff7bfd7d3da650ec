// The user-side install of a downloaded disk image: the image is copied into
// a directory only this user can reach, and the copy (not the download,
// which others may be able to swap) is checked against the signed size and
// SHA-256 before the installer gets it.
//
// Also the read-only mounting of update images for the installers and the
// housekeeping of the private update folders: removal of one folder, of the
// image copy, of mount folders, and of day-old folders of earlier processes.
//
// Runs on the calling thread and blocks while the tools run; the installer
// (update_me, updater/self_update.hpp) is passed in, so this module stays
// below the platform layer's update runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"
#include "platform_base/system_commands.hpp"

namespace marivolte::updater {

// The installer: the private image path and its digest (lower case).
using StartUpdate = std::function<kmr_common::Status(const std::string& dmg_path, const std::string& sha256)>;

kmr_common::Status update_from_verified_dmg(const std::string& path, std::string_view sha256,
                                            std::optional<uint64_t> size, const StartUpdate& update_me);

// `label` names the file in the messages.
kmr_common::Status check_dmg_hash(int fd, std::string_view expected, const std::string& label);

// A private mount folder made by mktemp ("/tmp/.veltranomount-XXXXXX").
struct MountedDmg {
  std::filesystem::path dir;
};
// `os_major`: the system's major version; nothing (this machine) means the
// hdiutil forms. Tools that are missing fail with the runner's text.
kmr_common::Result<MountedDmg> attach_update_dmg(platform::SystemCommands& commands, const std::string& image,
                                                 std::optional<int> os_major = std::nullopt);
// Never fails: problems are warned about, and the folder is removed anyway.
void detach_update_dmg(platform::SystemCommands& commands, const MountedDmg& mount,
                       std::optional<int> os_major = std::nullopt);
void remove_dmg_mount_dir(const std::filesystem::path& dir);
// The verified image copy; a failure other than "not found" is warned about.
void remove_path_quiet(const std::filesystem::path& file);

// Removes this user's ".veltranoupdate-<euid>-<pid>-<random>" folders below
// `tmp` that are at least a day old, never this process's own nor the legacy
// ".veltranoupdate-<euid>".
void cleanup_stale_update_temp_dirs(const std::filesystem::path& tmp = "/tmp",
                                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace marivolte::updater
