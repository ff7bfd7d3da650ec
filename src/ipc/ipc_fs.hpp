// The socket folders under the shared /tmp: made, checked and repaired through
// descriptors opened without following links, so that another local user who
// swaps a path between our check and our change never gets us to touch
// something else. Stale entries go relative to the folder's descriptor; the
// pid file is opened no-follow and non-blocking and checked before use.
// Stateless; every descriptor but the start lock it hands out is closed
// before return.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kmr_common/base/result.hpp"

namespace marivolte::ipc {

// "_service" and every postfix beginning with "_uinput_".
bool is_service_scoped(std::string_view postfix);

}  // namespace marivolte::ipc

namespace marivolte::ipc::ipc_fs {

// A socket folder held open by descriptor. Whatever another user does to the
// path in /tmp afterwards, every step of a listener's start-up (stale entries,
// bind, the socket's mode, the pid file) goes to this very folder.
class PinnedDir {
 public:
  PinnedDir(int fd, std::string path, bool repaired) : fd_(fd), path_(std::move(path)), repaired_(repaired) {}
  PinnedDir(PinnedDir&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), repaired_(o.repaired_) {}
  PinnedDir& operator=(PinnedDir&&) = delete;
  PinnedDir(const PinnedDir&) = delete;
  ~PinnedDir();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // The owner or the mode had to be repaired.
  bool repaired() const { return repaired_; }
  // A path that reaches `name` in this folder through its descriptor, for
  // bind and connect (Linux: /proc/self/fd).
  std::string entry_path(std::string_view name) const;
  // The folder's path still names this folder: the listener is reachable.
  kmr_common::Status still_at_path() const;

 private:
  int fd_;
  std::string path_;
  bool repaired_;
};

// A listener's start: held from the check for a live listener to the bind,
// so that of two starts at once the later never takes the earlier's fresh
// socket for a stale one. Released when it goes; the file stays, so that
// every start locks the same one.
class StartLock {
 public:
  explicit StartLock(int fd) : fd_(fd) {}
  StartLock(StartLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  StartLock& operator=(StartLock&&) = delete;
  StartLock(const StartLock&) = delete;
  ~StartLock();

 private:
  int fd_;
};

// What a start is told while another holds the lock: it gives way at once.
inline constexpr std::string_view kStartUnderWay = "another process is starting a listener on this socket";

// Takes the start lock of socket `name` ("<name>.lock" in the pinned folder,
// mode 0600). A link or anything but a regular file of ours at that name is
// removed, never followed, and a file of ours made in its place.
kmr_common::Result<StartLock> lock_start(const PinnedDir& dir, const std::string& name);

// Makes or checks the socket's folder: owned by us, mode 0700 (0711 for the
// service folder), and returns it pinned. Root replaces a link or a file at
// the folder's name (without following it) and takes over a folder another
// user made there; any other user is refused a folder that is not its own.
kmr_common::Result<PinnedDir> ensure_parent_dir(const std::string& socket_path, std::string_view postfix);

// Removes one entry of an open folder, never following a link; a missing entry is fine.
kmr_common::Status remove_entry_at(int dir_fd, const std::string& dir, const std::string& name);

// Removes the socket of a postfix (at its usual path); a missing folder is fine.
kmr_common::Status remove_stale_socket(std::string_view postfix);
// The same for a given socket path.
kmr_common::Status remove_stale_socket_at(const std::string& socket_path);

// Removes "ipc<postfix>" and "ipc<postfix>.pid" from the pinned folder.
kmr_common::Status scrub_parent_dir(const PinnedDir& dir, std::string_view postfix);

// Sets the mode of an entry of the pinned folder; a link there is refused.
kmr_common::Status chmod_entry(const PinnedDir& dir, const std::string& name, mode_t mode);

// Our pid in decimal, no newline, mode 0600. The _at forms open `name`
// relative to a folder descriptor; `shown` is the path used in messages.
kmr_common::Status write_pid_file(const std::string& pid_path);
kmr_common::Status write_pid_file_at(int dir_fd, const std::string& name, const std::string& shown);

// The pid a regular pid file names (0 and unreadable files give nothing).
std::optional<uint32_t> read_pid_file(const std::string& pid_path);
std::optional<uint32_t> read_pid_file_at(int dir_fd, const std::string& name);

}  // namespace marivolte::ipc::ipc_fs
