// Replacing a file in one step: readers see the old or the complete new
// contents, never a part. Plain function; any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "kmr_common/base/result.hpp"

namespace platform {

// Writes `contents` to path + ".tmp." + pid (created exclusively, never
// through a link), sets `mode` whatever the umask, flushes it to the disk,
// renames it over `path` and flushes the folder. On failure the temporary
// file is removed and the first error is returned; a leftover temporary file
// of an earlier run with the same pid fails this call once and is gone after.
kmr_common::Status write_file_atomic(const std::filesystem::path& path, std::string_view contents,
                                     mode_t mode = 0644);

}  // namespace platform
