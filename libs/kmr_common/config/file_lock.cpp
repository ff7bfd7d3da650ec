#include "kmr_common/base/private_dirs.hpp"
#include "kmr_common/config/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kmr_common::config {

FileLock::FileLock(const std::filesystem::path& file) {
  if (file.empty()) return;
  (void)make_private_dirs(file.parent_path());
  std::filesystem::path lock = file;
  lock += ".lock";
  // O_NOFOLLOW as in the store frame: a link planted at the lock's name must
  // not make us create or lock a file elsewhere.
  fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    if (errno == ELOOP || errno == EISDIR) refusal_ = "the lock file " + lock.string() + " is not a file of ours";
    return;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    refusal_ = "the lock file " + lock.string() + " is not a file of ours";
    return;
  }
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return;
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace kmr_common::config
