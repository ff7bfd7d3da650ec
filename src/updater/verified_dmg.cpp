#include "updater/verified_dmg.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "common/process.hpp"
#include "updater/update_metadata.hpp"

namespace marivolte::updater {

using kmr_common::make_error;
using kmr_common::Status;

namespace {

std::string os_error() { return std::strerror(errno); }

void remove_copy(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace

Status check_dmg_hash(int fd, std::string_view expected, const std::string& label) {
  const Sha256Check c = file_sha256(fd, expected);
  if (std::holds_alternative<Sha256Match>(c)) return {};
  if (std::holds_alternative<Sha256Malformed>(c)) return make_error("Expected DMG SHA256 is malformed for " + label);
  if (std::holds_alternative<Sha256Mismatch>(c)) return make_error("SHA256 mismatch for " + label);
  return make_error(std::get<Sha256IoError>(c).text);
}

Status update_from_verified_dmg(const std::string& path, std::string_view sha256, std::optional<uint64_t> size,
                                const StartUpdate& update_me) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return make_error(os_error());
  if (!S_ISREG(st.st_mode)) return make_error("Update DMG path is not a regular file: " + path);
  if (size && static_cast<uint64_t>(st.st_size) != *size) return make_error("DMG size mismatch for " + path);
  common::OwnedFd src(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (src.fd < 0) return make_error(os_error());
  // The file may have been swapped between the check and the open.
  if (::fstat(src.fd, &st) != 0) return make_error(os_error());
  if (!S_ISREG(st.st_mode) || (size && static_cast<uint64_t>(st.st_size) != *size)) {
    return make_error("DMG changed while opening " + path);
  }
  KMR_TRY_ASSIGN(auto copy, common::create_update_temp_dmg());
  auto& [copy_path, dst] = copy;
  const std::string private_path = copy_path.string();
  auto fail = [&](std::string text) -> Status {
    remove_copy(private_path);
    return make_error(std::move(text));
  };
  uint64_t copied = 0;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(src.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(os_error());
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(dst.fd, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(os_error());
      off += w;
    }
    copied += static_cast<uint64_t>(n);
  }
  if (size && copied != *size) return fail("DMG size mismatch for " + path);
  if (auto s = check_dmg_hash(dst.fd, sha256, path); !s.ok()) return fail(s.error());
  src = common::OwnedFd();
  std::cout << "Starting update from verified DMG\n";
  const std::string digest = normalise_sha256(sha256).value_or(std::string(sha256));
  {
    common::OwnedFd dup(::fcntl(dst.fd, F_DUPFD_CLOEXEC, 0));
    if (dup.fd < 0) return fail(os_error());
    if (auto s = check_dmg_hash(dup.fd, digest, private_path); !s.ok()) return fail(s.error());
  }
  struct stat by_path {}, by_fd {};
  if (::lstat(private_path.c_str(), &by_path) != 0 || ::fstat(dst.fd, &by_fd) != 0 || !S_ISREG(by_path.st_mode) ||
      by_path.st_dev != by_fd.st_dev || by_path.st_ino != by_fd.st_ino) {
    return fail("Verified DMG path changed: " + private_path);
  }
  if (auto s = update_me(private_path, digest); !s.ok()) return fail(s.error());
  std::cout << "Update process started\n";
  remove_copy(private_path);
  return {};
}

}  // namespace marivolte::updater
