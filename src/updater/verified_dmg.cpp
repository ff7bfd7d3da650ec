#include "updater/verified_dmg.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "common/process.hpp"
#include "common/text.hpp"
#include "kmr_common/log/log.hpp"
#include "updater/update_metadata.hpp"

namespace marivolte::updater {

using kmr_common::make_error;
using kmr_common::Status;

namespace fs = std::filesystem;

namespace {

const kmr_common::log::Logger dmg_logger{"vuzadozedid::updater::verified_dmg"};

std::string os_error() { return std::strerror(errno); }

std::string trimmed(std::string_view s) { return std::string(marivolte::common::trim(s)); }

// diskutil's image commands replaced hdiutil's from this major version on.
constexpr int kDiskutilMajor = 27;
constexpr auto kToolTimeout = std::chrono::minutes(5);

bool launch_missing(const std::string& e) {
  return e.find("is not available on this machine") != std::string::npos;
}

void remove_copy(const std::string& path) { remove_path_quiet(path); }

bool digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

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

void remove_path_quiet(const fs::path& file) {
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    KMR_LOG_WARN(dmg_logger, "Failed to remove verified DMG copy {}: {}", file.string(), os_error());
  }
}

void remove_dmg_mount_dir(const fs::path& dir) {
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
    KMR_LOG_WARN(dmg_logger, "Failed to remove DMG mount directory {}: {}", dir.string(), os_error());
  }
}

kmr_common::Result<MountedDmg> attach_update_dmg(platform::SystemCommands& commands, const std::string& image,
                                                 std::optional<int> os_major) {
  KMR_TRY_ASSIGN(auto made, commands.capture({"/usr/bin/mktemp", "-d", "/tmp/.veltranomount-XXXXXX"}, kToolTimeout));
  if (made.exit_code != 0) {
    return make_error("Failed to create a private DMG mount directory: " + trimmed(made.out));
  }
  const std::string dir = trimmed(made.out);
  if (dir.empty()) return make_error("Failed to create a private DMG mount directory");
  auto attach = [&](const std::vector<std::string>& argv) { return commands.capture(argv, kToolTimeout); };
  kmr_common::Result<platform::CommandOutput> r = make_error("not run");
  bool tried = false;
  if (os_major && *os_major >= kDiskutilMajor) {
    r = attach({"/usr/sbin/diskutil", "image", "attach", "--readOnly", "--nobrowse", "--mountPoint", dir, image});
    tried = r.ok() || !launch_missing(r.error());
    if (!tried) KMR_LOG_WARN(dmg_logger, "/usr/sbin/diskutil not found; falling back to hdiutil: {}", r.error());
  }
  if (!tried) r = attach({"/usr/bin/hdiutil", "attach", "-readonly", "-nobrowse", "-mountpoint", dir, image});
  if (!r.ok()) {
    remove_dmg_mount_dir(dir);
    return make_error(r.error());
  }
  if (r->exit_code != 0) {
    remove_dmg_mount_dir(dir);
    return make_error("Failed to attach DMG image at " + image + " to " + dir + ": exit status: " +
                      std::to_string(r->exit_code) + ": " + trimmed(r->out));
  }
  return MountedDmg{dir};
}

void detach_update_dmg(platform::SystemCommands& commands, const MountedDmg& mount, std::optional<int> os_major) {
  const std::string dir = mount.dir.string();
  auto report = [&](const kmr_common::Result<int>& r) {
    if (!r.ok()) {
      KMR_LOG_WARN(dmg_logger, "Failed to detach DMG mount {}: {}", dir, r.error());
    } else if (*r != 0) {
      KMR_LOG_WARN(dmg_logger, "Failed to detach DMG mount {}: exit status: {}", dir, *r);
    }
  };
  bool fallback = !(os_major && *os_major >= kDiskutilMajor);
  if (!fallback) {
    auto r = commands.run({"/usr/sbin/diskutil", "eject", "force", dir});
    if (!r.ok() && launch_missing(r.error())) {
      KMR_LOG_WARN(dmg_logger, "/usr/sbin/diskutil not found; falling back to hdiutil: {}", r.error());
      fallback = true;
    } else {
      report(r);
    }
  }
  if (fallback) report(commands.run({"/usr/bin/hdiutil", "detach", dir, "-force"}));
  remove_dmg_mount_dir(mount.dir);
}

void cleanup_stale_update_temp_dirs(const fs::path& tmp, std::chrono::system_clock::time_point now) {
  const uid_t euid = ::geteuid();
  const fs::path own = common::update_staging_dir();
  const fs::path legacy = tmp / (".veltranoupdate-" + std::to_string(euid));
  const std::string prefix = ".veltranoupdate-" + std::to_string(euid) + "-";
  std::error_code ec;
  fs::directory_iterator it(tmp, ec);
  if (ec) return;
  for (const auto& entry : it) {
    const fs::path p = entry.path();
    if (p == own || p == legacy) continue;
    const std::string name = p.filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const size_t dash = rest.find('-');
    if (dash == std::string_view::npos || !digits(rest.substr(0, dash)) || !digits(rest.substr(dash + 1))) continue;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != euid) continue;
    const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                             std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    if (mtime > now || now - mtime < std::chrono::hours(24)) continue;
    common::remove_update_temp(p);
  }
}

}  // namespace marivolte::updater
