// Directory listings and file enumeration for file transfer: one directory
// as a FileDirectory, the flat file list below a path, the empty directories
// below a path, and the removal of what a deletion left empty.
//
// Blocking; asynchronous callers run them on their blocking pool. Names go
// on the wire, so they are UTF-8: a name that is not becomes its lossy form
// (U+FFFD for each bad sequence) in the records, while the walk itself uses
// the real bytes. Links are never followed below the top path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/message.hpp"
#include "kmr_common/base/result.hpp"

namespace base::fs {

// A file found by the walk: its record (wire name) and the relative name as
// the file system spells it, for the job's own I/O.
struct LocalFile {
  kmr::FileEntry entry;
  std::string local_name;
};

// The path's text for a record: its lossy UTF-8 form.
std::string wire_text(const std::filesystem::path& p);

kmr_common::Result<kmr::FileDirectory> read_dir(const std::filesystem::path& path, bool include_hidden);
// The walk stops once it holds `max_files` files, so a caller that refuses
// more than a limit asks for limit + 1 and never walks a whole disk.
kmr_common::Result<std::vector<kmr::FileEntry>> get_recursive_files(const std::filesystem::path& path,
                                                                    bool include_hidden,
                                                                    size_t max_files = SIZE_MAX);
// The same walk, keeping each file's real relative name.
kmr_common::Result<std::vector<LocalFile>> get_recursive_local_files(const std::filesystem::path& path,
                                                                     bool include_hidden,
                                                                     size_t max_files = SIZE_MAX);
kmr_common::Result<std::vector<kmr::FileDirectory>> read_empty_dirs_recursive(const std::filesystem::path& path,
                                                                              bool include_hidden);
kmr_common::Status remove_all_empty_dirs(const std::filesystem::path& path);

// The file system gives metadata for the path (links followed).
bool is_file_exists(const std::filesystem::path& path);

}  // namespace base::fs
