// The user-side install of a downloaded disk image: the image is copied into
// a directory only this user can reach, and the copy (not the download,
// which others may be able to swap) is checked against the signed size and
// SHA-256 before the installer gets it.
//
// Runs on the calling thread; the installer (update_me) is passed in, since
// on this machine there is no disk-image installer to run.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"

namespace marivolte::updater {

// The installer: the private image path and its digest (lower case).
using StartUpdate = std::function<kmr_common::Status(const std::string& dmg_path, const std::string& sha256)>;

kmr_common::Status update_from_verified_dmg(const std::string& path, std::string_view sha256,
                                            std::optional<uint64_t> size, const StartUpdate& update_me);

// `label` names the file in the messages.
kmr_common::Status check_dmg_hash(int fd, std::string_view expected, const std::string& label);

}  // namespace marivolte::updater
