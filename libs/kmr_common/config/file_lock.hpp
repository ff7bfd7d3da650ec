// An advisory lock between processes that change the same settings file.
//
// The lock lives on "<file>.lock" beside the file: the file itself is replaced
// by rename on every store, so a lock on it would not outlast one store. When
// the lock file cannot be made the caller goes on without it: in a read-only
// folder the store fails anyway. A link (or anything but a file) planted at
// its name is never followed: the lock is refused, and the caller must not
// store unlocked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kmr_common::config {

class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& file);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }
  // Why the lock was refused (something planted at its name); nothing when
  // held or merely unavailable.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  int fd_ = -1;
  std::optional<std::string> refusal_;
};

}  // namespace kmr_common::config
