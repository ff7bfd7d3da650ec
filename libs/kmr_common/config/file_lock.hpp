// An advisory lock between processes that change the same settings file.
//
// The lock lives on "<file>.lock" beside the file: the file itself is replaced
// by rename on every store, so a lock on it would not outlast one store. When
// the lock file cannot be made the caller goes on without it: in a read-only
// folder the store fails anyway, and a link planted at its name is never followed.
#pragma once

#include <filesystem>

namespace kmr_common::config {

class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace kmr_common::config
