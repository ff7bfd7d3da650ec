#include "ipc/ipc_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <random>
#include <vector>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <utility>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/config/paths.hpp"
#include "kmr_common/log/log.hpp"

namespace marivolte::ipc {

bool is_service_scoped(std::string_view postfix) {
  return postfix == "_service" || postfix.starts_with("_uinput_");
}

}  // namespace marivolte::ipc

namespace marivolte::ipc::ipc_fs {

namespace {

using kmr_common::make_error;
using kmr_common::ok_status;
using kmr_common::Result;
using kmr_common::Status;

static const kmr_common::log::Logger logger{"vuzadozedid::ipc::ipc_fs"};

std::string err_text(int e) { return std::strerror(e); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::optional<std::string> parent_of(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.has_parent_path() || !p.has_filename()) return std::nullopt;
  return p.parent_path().string();
}

int open_dir_nofollow(const std::string& dir) {
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string random_hex() {
  unsigned char b[8];
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    const uint64_t t = static_cast<uint64_t>(::getpid()) ^ static_cast<uint64_t>(::time(nullptr));
    std::memcpy(b, &t, sizeof b);
  }
  return kmr_common::Bytes(b, sizeof b).hex();
}

// Folders deeper than this are moved up to the top before they are emptied,
// so the descriptors held at once stay few however deep a plant goes.
constexpr int kMaxDisposeDepth = 8;

// Removes what a folder holds and the folder itself, never following a link.
// Each folder is made root's and closed to others first, so its former owner
// cannot keep filling it while it is emptied. A folder at the depth limit is
// moved to `top` under a fresh name and queued in `deeper`, to be emptied
// from there. Best effort: what stays is left at the name root gave it.
bool remove_tree_at(int top, int parent, const char* name, int depth, std::vector<std::string>& deeper) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;
  if (depth >= kMaxDisposeDepth) {
    const std::string moved = ".dispose." + random_hex();
    if (::renameat2(parent, name, top, moved.c_str(), RENAME_NOREPLACE) != 0) return false;
    deeper.push_back(moved);
    return true;
  }
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, 0700) != 0) {
    ::close(fd);
    return false;
  }
  DIR* d = ::fdopendir(fd);  // owns fd from here
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  bool all = true;
  for (const auto& n : names) all = remove_tree_at(top, ::dirfd(d), n.c_str(), depth + 1, deeper) && all;
  ::closedir(d);
  return all && ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

// The whole of what stands at `name` in `parent`, deep folders included.
bool remove_tree(int parent, const char* name) {
  std::vector<std::string> deeper;
  bool all = remove_tree_at(parent, parent, name, 0, deeper);
  // Each moved folder is emptied in turn, its own deep parts queued again.
  while (!deeper.empty()) {
    const std::string next = std::move(deeper.back());
    deeper.pop_back();
    all = remove_tree_at(parent, parent, next.c_str(), 0, deeper) && all;
  }
  return all;
}

bool coin() {
  thread_local std::minstd_rand bits = [] {
    uint32_t seed = 0;
    if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
      seed = static_cast<uint32_t>(::getpid());
    return std::minstd_rand(seed);
  }();
  return (bits() & 0x100) != 0;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Root's folder at a fixed name in its parent: below /run no one else makes
// a name, but the parent may also be a shared sticky folder. Whatever stands
// at the name and is not root's folder (another user's folder with what they
// put in it, a link, a FIFO, a file) is swapped in one step for a fresh
// folder root made under a name nobody can guess, then removed: a planter
// racing the swap cannot win it, and nothing they left is ever used. Once
// root's folder stands at the name, a sticky parent keeps it there. Lost
// races (the name emptied and filled between two steps) are simply retried.
Result<PinnedDir> root_owned_dir(const std::string& dir, mode_t want, const std::string& where) {
  const std::filesystem::path p(dir);
  const std::string name = p.filename().string();
  const int parent = ::open(p.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (parent < 0) return make_error("failed to open the ipc parent dir's folder: " + where + ", err=" + err_text(errno));
  Fd parent_guard(parent);
  struct stat pst {};
  if (::fstat(parent, &pst) != 0 || pst.st_uid != 0)
    return make_error("the ipc parent dir's folder is not root's: " + where);
  if ((pst.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (pst.st_mode & S_ISVTX) == 0)
    return make_error("the ipc parent dir's folder lets others rename root's entries: " + where);

  constexpr int kRounds = 1024;
  std::string fresh;  // root's spare folder, kept across rounds
  Fd fresh_fd(-1);
  auto drop_fresh = [&] {
    if (!fresh.empty()) (void)::unlinkat(parent, fresh.c_str(), AT_REMOVEDIR);
  };
  for (int round = 0; round < kRounds; ++round) {
    struct stat st {};
    const bool taken = ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (taken && S_ISDIR(st.st_mode) && st.st_uid == 0) {
      Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      struct stat held {};
      if (fd.get() < 0 || ::fstat(fd.get(), &held) != 0 || !same_inode(held, st) || held.st_uid != 0) continue;
      drop_fresh();
      bool repaired = false;
      if ((held.st_mode & 07777) != want) {
        if (::fchmod(fd.get(), want) != 0)
          return make_error("failed to chmod ipc parent dir: " + where + ", err=" + err_text(errno));
        repaired = true;
      }
      return PinnedDir(fd.release(), dir, repaired);
    }
    if (fresh.empty()) {
      const std::string candidate = "." + name + "." + random_hex();
      if (::mkdirat(parent, candidate.c_str(), want) != 0) {
        if (errno == EEXIST) continue;
        return make_error("failed to mkdir ipc parent dir: " + where + ", err=" + err_text(errno));
      }
      fresh = candidate;
      Fd fd(::openat(parent, fresh.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.get() < 0 || ::fchmod(fd.get(), want) != 0) {
        drop_fresh();
        return make_error("failed to prepare ipc parent dir: " + where + ", err=" + err_text(errno));
      }
      fresh_fd.reset(fd.release());
    }
    // Moving in fits a free name, swapping a taken one. A planter flips the
    // name in step with us (each step takes the folder's lock in turn), so
    // for a taken name the step is picked at random, which no planter can
    // follow. A free name is only moved into: another start of root's may
    // fill it meanwhile, and a swap would take its folder for a plant.
    const bool swapped_out = taken && coin();
    const unsigned how = swapped_out ? RENAME_EXCHANGE : RENAME_NOREPLACE;
    if (::renameat2(parent, fresh.c_str(), parent, name.c_str(), how) != 0) {
      // A file system without the swap: clear the name, then race for it.
      if (swapped_out && (errno == EINVAL || errno == ENOSYS)) (void)remove_tree(parent, name.c_str());
      continue;
    }
    const std::string old = fresh;
    fresh.clear();
    if (swapped_out) {  // what stood at the name now has the spare's name
      if (!remove_tree(parent, old.c_str()))
        KMR_LOG_WARN(logger, "Could not remove all of what stood at the ipc parent dir, now {}/{}: {}",
                     p.parent_path().string(), old, where);
      KMR_LOG_WARN(logger, "Replaced what another user put at the ipc parent dir, parent={}", dir);
    }
    struct stat now {}, held {};
    if (::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fresh_fd.get(), &held) != 0 ||
        !same_inode(now, held))
      continue;  // a name only root can move: cannot happen short of another root process
    return PinnedDir(fresh_fd.release(), dir, true);
  }
  drop_fresh();
  return make_error("failed to claim ipc parent dir after " + std::to_string(kRounds) +
                    " rounds (another user keeps planting at its name): " + where);
}

}  // namespace

PinnedDir::~PinnedDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::string PinnedDir::entry_path(std::string_view name) const {
  return "/proc/self/fd/" + std::to_string(fd_) + "/" + std::string(name);
}

Status PinnedDir::still_at_path() const {
  struct stat held {}, now {};
  if (::fstat(fd_, &held) != 0) return make_error("failed to stat ipc parent dir: parent=" + path_ + ", err=" + err_text(errno));
  if (::lstat(path_.c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino)
    return make_error("ipc parent dir was replaced while the listener was being set up: " + path_);
  return ok_status();
}

Result<PinnedDir> ensure_parent_dir(const std::string& socket_path, std::string_view postfix) {
  auto parent = parent_of(socket_path);
  if (!parent) return make_error("invalid ipc path: " + socket_path);
  const std::string& dir = *parent;
  if (has_nul(dir)) return make_error("invalid ipc parent dir: " + dir);
  const bool service = is_service_scoped(postfix);
  const mode_t want = service ? 0711 : 0700;
  const std::string where = "postfix=" + std::string(postfix) + ", parent=" + dir;

  const uid_t euid = ::geteuid();
  if (euid == 0) {
    // Root's folders lie in a folder of their own below /run, made here
    // first, open to all: the users reach the daemon's socket through it.
    if (auto base = parent_of(dir); base && ::mkdir(base->c_str(), 0755) == 0) {
      if (::chmod(base->c_str(), 0755) != 0)
        return make_error("failed to chmod the ipc parent dir's folder: " + where + ", err=" + err_text(errno));
    } else if (base && errno != EEXIST) {
      return make_error("failed to mkdir the ipc parent dir's folder: " + where + ", err=" + err_text(errno));
    }
    return root_owned_dir(dir, want, where);
  }
  // Said as what it is: a folder of our name that someone else made first.
  const auto not_ours = [&](uid_t owner) {
    return make_error(dir + " belongs to uid " + std::to_string(owner) +
                      ": remove it (unsafe ipc parent owner, postfix=" + std::string(postfix) + ", expected uid " +
                      std::to_string(euid) + ")");
  };
  int fd = open_dir_nofollow(dir);
  if (fd < 0 && errno == ENOENT) {
    if (::mkdir(dir.c_str(), want) != 0 && errno != EEXIST)
      return make_error("failed to mkdir ipc parent dir: " + where + ", err=" + err_text(errno));
    fd = open_dir_nofollow(dir);
  }
  if (fd < 0) {
    const int e = errno;
    // Closed to us: another user's folder, which we may not open.
    if (struct stat at {}; e == EACCES && ::lstat(dir.c_str(), &at) == 0 && at.st_uid != euid) return not_ours(at.st_uid);
    return make_error("failed to open ipc parent dir (no-follow): " + where + ", err=" + err_text(e));
  }
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error("failed to stat ipc parent dir: " + where + ", err=" + err_text(errno));
  if (!S_ISDIR(st.st_mode)) return make_error("ipc parent is not directory: " + where);
  if (st.st_uid != euid) return not_ours(st.st_uid);
  bool repaired = false;
  if ((st.st_mode & 07777) != want) {
    if (::fchmod(fd, want) != 0)
      return make_error("failed to chmod ipc parent dir: " + where + ", err=" + err_text(errno));
    repaired = true;
  }
  return PinnedDir(guard.release(), dir, repaired);
}

Status remove_entry_at(int dir_fd, const std::string& dir, const std::string& name) {
  if (name.find('/') != std::string::npos)
    return make_error("invalid ipc parent entry name (contains '/'): parent=" + dir + ", entry=" + name);
  if (has_nul(name))
    return make_error("invalid ipc parent entry name: parent=" + dir + ", entry=" + name + ", err=contains NUL");
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok_status();
    return make_error("failed to stat preexisting ipc parent dir entry by fd: parent=" + dir + ", entry=" + name +
                      ", err=" + err_text(errno));
  }
  if (::unlinkat(dir_fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    if (errno == ENOENT) return ok_status();
    return make_error("failed to remove preexisting ipc parent dir entry by fd: parent=" + dir + ", entry=" + name +
                      ", err=" + err_text(errno));
  }
  return ok_status();
}

Status remove_stale_socket_at(const std::string& socket_path) {
  std::filesystem::path p(socket_path);
  auto parent = parent_of(socket_path);
  if (!parent) return make_error("invalid ipc path: " + socket_path);
  int fd = open_dir_nofollow(*parent);
  if (fd < 0) {
    if (errno == ENOENT) return ok_status();
    return make_error("failed to open ipc parent dir for stale socket cleanup (no-follow): path=" + socket_path +
                      ", parent=" + *parent + ", err=" + err_text(errno));
  }
  Fd guard(fd);
  return remove_entry_at(fd, *parent, p.filename().string());
}

Status remove_stale_socket(std::string_view postfix) {
  return remove_stale_socket_at(kmr_common::config::ConfigPaths::ipc_path(postfix));
}

Status scrub_parent_dir(const PinnedDir& dir, std::string_view postfix) {
  const std::string name = "ipc" + std::string(postfix);
  KMR_TRY(remove_entry_at(dir.fd(), dir.path(), name));
  return remove_entry_at(dir.fd(), dir.path(), name + ".pid");
}

Status chmod_entry(const PinnedDir& dir, const std::string& name, mode_t mode) {
  if (name.find('/') != std::string::npos || has_nul(name))
    return make_error("invalid ipc parent entry name: parent=" + dir.path() + ", entry=" + name);
  if (::fchmodat(dir.fd(), name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) return make_error(err_text(errno));
  return ok_status();
}

Status write_pid_file(const std::string& path) { return write_pid_file_at(AT_FDCWD, path, path); }

Status write_pid_file_at(int dir_fd, const std::string& name, const std::string& path) {
  if (has_nul(name)) return make_error("invalid pid file path '" + path + "': contains NUL");
  int fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return make_error("failed to open pid file with no-follow '" + path + "': " + err_text(errno));
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error("failed to stat pid file '" + path + "': " + err_text(errno));
  if (!S_ISREG(st.st_mode)) return make_error("pid file path is not a regular file: '" + path + "'");
  const uid_t euid = ::geteuid();
  if (st.st_uid != euid)
    return make_error("pid file owner mismatch: expected uid " + std::to_string(euid) + ", got " +
                      std::to_string(st.st_uid) + " for '" + path + "'");
  if (::fchmod(fd, 0600) != 0) return make_error("failed to chmod pid file '" + path + "': " + err_text(errno));
  if (::ftruncate(fd, 0) != 0) return make_error("failed to truncate pid file '" + path + "': " + err_text(errno));
  const std::string text = std::to_string(::getpid());
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return make_error("failed to write pid file '" + path + "': " + err_text(errno));
    }
    if (n == 0) return make_error("failed to write pid file '" + path + "': write returned 0 bytes");
    done += static_cast<size_t>(n);
  }
  return ok_status();
}

StartLock::~StartLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<StartLock> lock_start(const PinnedDir& dir, const std::string& name) {
  const std::string lock = name + ".lock", shown = dir.path() + "/" + lock;
  if (name.find('/') != std::string::npos || has_nul(name)) return make_error("invalid start lock name: " + shown);
  for (int round = 0;; ++round) {
    Fd fd(::openat(dir.fd(), lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    const int e = fd.get() < 0 ? errno : 0;
    struct stat st {};
    if (fd.get() >= 0 && ::fstat(fd.get(), &st) != 0)
      return make_error("failed to stat the start lock '" + shown + "': " + err_text(errno));
    const bool planted = fd.get() < 0 ? (e == ELOOP || e == EISDIR || e == EACCES)
                                      : (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid());
    if (fd.get() < 0 && !planted) return make_error("failed to open the start lock '" + shown + "': " + err_text(e));
    if (planted) {
      // A link, or another user's file or folder, left while the folder was
      // open to others (the repair that closed it scrubs the socket and pid
      // file the same way): ours goes in its place, never through it.
      if (round > 0) return make_error("the start lock '" + shown + "' is not a file of ours");
      KMR_TRY(remove_entry_at(dir.fd(), dir.path(), lock));
      continue;
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return make_error(std::string(kStartUnderWay));
      if (errno != EINTR) return make_error("failed to lock '" + shown + "': " + err_text(errno));
    }
    return StartLock(fd.release());
  }
}

std::optional<uint32_t> read_pid_file(const std::string& path) { return read_pid_file_at(AT_FDCWD, path); }

std::optional<uint32_t> read_pid_file_at(int dir_fd, const std::string& name) {
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof(buf));
  if (n <= 0) return std::nullopt;
  std::string_view text(buf, static_cast<size_t>(n));
  const auto ws = " \t\r\n\v\f";
  size_t b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return std::nullopt;
  size_t e = text.find_last_not_of(ws);
  text = text.substr(b, e - b + 1);
  uint32_t pid = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc{} || p != text.data() + text.size() || pid == 0) return std::nullopt;
  return pid;
}

}  // namespace marivolte::ipc::ipc_fs
