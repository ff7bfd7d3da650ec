// File-system steps shared by the write side, the digest decision and the
// finishing of downloads. Side files are always made relative to the
// already-checked parent directory, never through a link: O_NOFOLLOW, and a
// fresh O_CREAT|O_EXCL file after unlinking whatever was there.
//
// Blocking; called on the BlockingPool or, where the steps say so, directly.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "base/fs/local_stream.hpp"
#include "kmr_common/base/result.hpp"

namespace base::fs {

// lstat: false when absent; other failures are errors.
kmr_common::Result<bool> exists_nofollow(const std::filesystem::path& path);
// The directory that holds `path`, opened without following a final link.
kmr_common::Result<Fd> open_parent(const std::filesystem::path& path);
std::string last_component(const std::filesystem::path& path);
// Unlinks `name` in `dir` (absent is fine) and creates it new, write only, 0666.
kmr_common::Result<Fd> create_new_at(int dir, const std::string& name);
// A not-found error counts as success.
kmr_common::Status remove_file_if_exists(const std::filesystem::path& path);
// The file made new (as create_new_at) with all of `bytes` in it.
kmr_common::Status write_file_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes);
// Modification time in whole seconds, on the descriptor.
kmr_common::Status set_mtime(int fd, uint64_t seconds);
// Opens `path` without following a final link and sets its time.
kmr_common::Status set_mtime_nofollow(const std::filesystem::path& path, uint64_t seconds);

}  // namespace base::fs
