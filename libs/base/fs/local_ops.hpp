// The peer's single-entry file operations on this machine: make a folder,
// remove a file or an empty folder, rename within a folder. Paths are used
// as given (the peer may browse the whole file system); a new name must be
// one plain name, so a rename never moves an entry elsewhere.
//
// Blocking; stateless; asynchronous callers run them on their blocking pool.
#pragma once

#include <string>

#include "kmr_common/base/result.hpp"

namespace base::fs {

// Makes the folder and its missing parents; an existing folder is fine.
kmr_common::Status create_dir(const std::string& path);
// unlink: a folder is never removed through this.
kmr_common::Status remove_file(const std::string& path);
// rmdir: fails with the system's text when the folder still holds entries.
kmr_common::Status remove_empty_dir(const std::string& path);
kmr_common::Status rename_file(const std::string& path, const std::string& new_name);

}  // namespace base::fs
