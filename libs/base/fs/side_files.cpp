#include "base/fs/side_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <limits>

namespace base::fs {

using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::Status;

Result<bool> exists_nofollow(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return make_error(errno_text(errno));
}

Result<Fd> open_parent(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  Fd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return make_error(errno_text(errno));
  return fd;
}

std::string last_component(const std::filesystem::path& path) { return path.filename().native(); }

Result<Fd> create_new_at(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return make_error(errno_text(errno));
  Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return make_error(errno_text(errno));
  return fd;
}

Status remove_file_if_exists(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return make_error(errno_text(errno));
  return {};
}

Status write_file_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
  KMR_TRY_ASSIGN(Fd dir, open_parent(path));
  KMR_TRY_ASSIGN(Fd fd, create_new_at(dir.get(), last_component(path)));
  return write_all_fd(fd.get(), bytes);
}

Status set_mtime(int fd, uint64_t seconds) {
  struct timespec times[2] {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = seconds > static_cast<uint64_t>(std::numeric_limits<time_t>::max())
                        ? std::numeric_limits<time_t>::max()
                        : static_cast<time_t>(seconds);
  if (::futimens(fd, times) != 0) return make_error(errno_text(errno));
  return {};
}

Status set_mtime_nofollow(const std::filesystem::path& path, uint64_t seconds) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return make_error(errno_text(errno));
  return set_mtime(fd.get(), seconds);
}

}  // namespace base::fs
