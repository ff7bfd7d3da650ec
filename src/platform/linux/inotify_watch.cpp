#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "base/fs/local_stream.hpp"
#include "kmr_common/base/utf8.hpp"
#include "kmr_common/log/log.hpp"
#include "platform/file_watch.hpp"

namespace platform {
namespace {

const kmr_common::log::Logger logger{"vuzadozedid::platform::file_watch"};

constexpr uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;
// A home folder can be large: past this many folders the rest go unwatched
// (the system's own per-user limit may stop us earlier).
constexpr size_t kMaxWatches = 65536;

class InotifyWatch final : public clipboard::DirectoryWatch {
 public:
  InotifyWatch(base::fs::Fd ino, base::fs::Fd stop, std::function<void(const clipboard::DirEvent&)> on_event)
      : ino_(std::move(ino)), stop_(std::move(stop)), on_event_(std::move(on_event)) {}
  ~InotifyWatch() override {
    const uint64_t one = 1;
    (void)::write(stop_.get(), &one, sizeof one);
    if (thread_.joinable()) thread_.join();
  }

  // `report`: the folder appeared while watching, so what it already holds
  // was created before its watch and is reported from the scan.
  void add_tree(const std::filesystem::path& dir, bool report = false) {
    if (dirs_.size() >= kMaxWatches) {
      if (!full_logged_) KMR_LOG_WARN(logger, "watching {} folders, the rest are not watched", kMaxWatches);
      full_logged_ = true;
      return;
    }
    const int wd = ::inotify_add_watch(ino_.get(), dir.c_str(), kMask);
    if (wd < 0) {
      KMR_LOG_DEBUG(logger, "not watching {}: {}", kmr_common::utf8_lossy(dir.native()), std::strerror(errno));
      return;
    }
    if (!dirs_.emplace(wd, dir).second) return;  // the same folder again
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_symlink(ec)) {
        if (report) report_scanned(it->path(), false);
      } else if (it->is_directory(ec)) {
        add_tree(it->path(), report);
      } else if (report) {
        report_scanned(it->path(), it->is_regular_file(ec));
      }
    }
  }

  bool empty() const { return dirs_.empty(); }

  // A file both scanned and then announced by its own event (it was made
  // between the watch and the scan) is reported once; a later file of the
  // same name is another inode and is reported again.
  void report_scanned(const std::filesystem::path& path, bool regular) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (scanned_.size() >= kMaxWatches) scanned_.clear();
    scanned_[path.native()] = st.st_ino;
    on_event_(clipboard::DirEvent{path.native(), regular, true});
  }
  void run() { thread_ = std::thread([this] { loop(); }); }

 private:
  void loop() {
    alignas(inotify_event) char buf[16384];
    for (;;) {
      pollfd fds[2] = {{ino_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        KMR_LOG_WARN(logger, "file watch ends: {}", std::strerror(errno));
        return;
      }
      if (fds[1].revents != 0) return;
      const ssize_t n = ::read(ino_.get(), buf, sizeof buf);
      if (n <= 0) continue;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        handle(*e);
      }
    }
  }

  void handle(const inotify_event& e) {
    if (e.mask & IN_IGNORED) {
      dirs_.erase(e.wd);
      return;
    }
    auto it = dirs_.find(e.wd);
    if (it == dirs_.end() || e.len == 0 || !(e.mask & (IN_CREATE | IN_MOVED_TO))) return;
    const std::filesystem::path path = it->second / e.name;
    if (e.mask & IN_ISDIR) {
      add_tree(path, true);
      return;
    }
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (auto seen = scanned_.find(path.native()); seen != scanned_.end()) {
      const bool same = exists && seen->second == st.st_ino;
      scanned_.erase(seen);
      if (same) return;
    }
    const bool regular = exists && S_ISREG(st.st_mode);
    on_event_(clipboard::DirEvent{path.native(), regular, true});
  }

  base::fs::Fd ino_;
  base::fs::Fd stop_;
  std::function<void(const clipboard::DirEvent&)> on_event_;
  std::map<int, std::filesystem::path> dirs_;  // the watch thread's, after run()
  std::map<std::string, ino_t> scanned_;       // reported from a scan, their event not yet read
  bool full_logged_ = false;
  std::thread thread_;
};

}  // namespace

kmr_common::Result<std::unique_ptr<clipboard::DirectoryWatch>> watch_directory_tree(
    const std::filesystem::path& root, std::function<void(const clipboard::DirEvent&)> on_event) {
  base::fs::Fd ino(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!ino.valid()) return kmr_common::make_error(std::string("inotify: ") + std::strerror(errno));
  base::fs::Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop.valid()) return kmr_common::make_error(std::string("eventfd: ") + std::strerror(errno));
  auto w = std::make_unique<InotifyWatch>(std::move(ino), std::move(stop), std::move(on_event));
  w->add_tree(root);
  if (w->empty()) return kmr_common::make_error("cannot watch " + kmr_common::utf8_lossy(root.native()));
  w->run();
  return std::unique_ptr<clipboard::DirectoryWatch>(std::move(w));
}

}  // namespace platform
