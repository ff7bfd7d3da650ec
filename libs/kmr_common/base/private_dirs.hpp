// Folders for files that are nobody else's business (settings, logs).
#pragma once

#include <filesystem>

#include "kmr_common/base/result.hpp"

namespace kmr_common {

// Makes each missing folder of `dir` with mode 0700; folders that exist stay
// as they are. Fails when `dir` cannot be made or is not a folder.
Status make_private_dirs(const std::filesystem::path& dir);

}  // namespace kmr_common
