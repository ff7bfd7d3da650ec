#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform {

namespace {

std::string failed(const std::string& what, const std::filesystem::path& p, int err) {
  return what + " " + p.string() + ": " + std::strerror(err);
}

int fsync_retry(int fd) {
  int r = 0;
  while ((r = ::fsync(fd)) != 0 && errno == EINTR) {
  }
  return r;
}

}  // namespace

kmr_common::Status write_file_atomic(const std::filesystem::path& path, std::string_view contents, mode_t mode) {
  const std::filesystem::path tmp = path.string() + ".tmp." + std::to_string(::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    // Only a leftover of ours can be in the way: remove it for the next run.
    if (err == EEXIST) ::unlink(tmp.c_str());
    return kmr_common::make_error(failed("cannot create", tmp, err));
  }
  std::string error;
  if (::fchmod(fd, mode) != 0) error = failed("cannot set the mode of", tmp, errno);
  for (size_t off = 0; error.empty() && off < contents.size();) {
    const ssize_t n = ::write(fd, contents.data() + off, contents.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = failed("cannot write", tmp, n < 0 ? errno : EIO);
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (error.empty() && fsync_retry(fd) != 0) error = failed("cannot flush", tmp, errno);
  if (error.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) error = failed("cannot rename over", path, errno);
  ::close(fd);
  if (!error.empty()) {
    ::unlink(tmp.c_str());
    return kmr_common::make_error(error);
  }
  // The rename itself lasts only once the folder is on the disk too.
  const auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    const int r = fsync_retry(dfd);
    const int err = errno;
    ::close(dfd);
    if (r != 0 && err != EINVAL) return kmr_common::make_error(failed("cannot flush the folder", dir, err));
  }
  return kmr_common::ok_status();
}

}  // namespace platform
