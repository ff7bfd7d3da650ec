// Gives the calling thread, and everything it starts from then on, a /tmp of
// its own (a private mount namespace over a fresh tmpfs), so that a test's
// servers never reach or replace the sockets of a real session or of another
// test run on this machine under the same user. Once per process. /run gets
// a fresh tmpfs too, with each of the machine's entries bound back at its
// name: the names root's processes make there (their IPC folders) stay the
// test's, and root's IPC folders are back under /run for the test and the
// programs it starts alike.
//
// A checkout or build tree under /tmp (a clone in /tmp/x) stays reachable:
// the top folder under /tmp that holds the working folder or this test
// binary is bound back at the same path inside the private /tmp.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/root_ipc_base.hpp"

namespace marivolte::testing {

// A tmpfs over /run in this mount namespace, each entry of the old one bound
// back (a link made again); the empty text, else why not.
inline std::string private_run() {
  struct Entry {
    std::string name;
    int fd = -1;
    bool dir = false;
    std::string link;
  };
  std::vector<Entry> entries;
  const auto close_all = [&] {
    for (const auto& e : entries)
      if (e.fd >= 0) ::close(e.fd);
  };
  DIR* d = ::opendir("/run");
  if (d == nullptr) return std::string("cannot list /run: ") + std::strerror(errno);
  while (const dirent* de = ::readdir(d)) {
    const std::string n = de->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    const std::string path = "/run/" + n;
    if (::lstat(path.c_str(), &st) != 0) continue;
    Entry e;
    e.name = n;
    if (S_ISLNK(st.st_mode)) {
      std::error_code ec;
      e.link = std::filesystem::read_symlink(path, ec).string();
    } else {
      e.fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      e.dir = S_ISDIR(st.st_mode);
      if (e.fd < 0) continue;
    }
    entries.push_back(std::move(e));
  }
  ::closedir(d);
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    const std::string e = std::strerror(errno);
    close_all();
    return "no private /run: " + e;
  }
  // Best effort: an entry that cannot come back is missing only from the
  // test's /run.
  for (const auto& e : entries) {
    const std::string at = "/run/" + e.name;
    if (!e.link.empty()) {
      (void)::symlink(e.link.c_str(), at.c_str());
      continue;
    }
    const bool made = e.dir ? ::mkdir(at.c_str(), 0755) == 0 : ::mknod(at.c_str(), S_IFREG | 0644, 0) == 0;
    const std::string from = "/proc/self/fd/" + std::to_string(e.fd);
    if (made) (void)::mount(from.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr);
  }
  close_all();
  return "";
}

// "/tmp/<first part>" of a path under /tmp, else the empty text.
inline std::string tmp_top_folder(const std::filesystem::path& p) {
  auto it = p.begin();
  if (p.empty() || it == p.end() || *it != "/" || ++it == p.end() || *it != "tmp" || ++it == p.end()) return {};
  return "/tmp/" + it->string();
}

// The empty text when the private /tmp is in place, else why not (tests skip).
inline const std::string& private_tmp() {
  static const std::string why = []() -> std::string {
    std::set<std::string> keep;
    std::error_code ec;
    for (const auto& p : {std::filesystem::current_path(ec), std::filesystem::read_symlink("/proc/self/exe", ec)}) {
      const auto canonical = std::filesystem::weakly_canonical(p, ec);
      if (auto top = tmp_top_folder(canonical); !top.empty()) keep.insert(top);
    }
    drop_test_root_ipc_base();  // this process's folder, while it is still reachable
    if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("no private mounts: ") + std::strerror(errno);
    }
    // Opened in the new namespace and held across the mount: the folders
    // under the old /tmp stay reachable through them (a bind takes its
    // source only from the caller's own namespace).
    std::vector<std::pair<std::string, int>> held;
    const auto close_all = [&] {
      for (const auto& h : held) ::close(h.second);
    };
    for (const auto& dir : keep) {
      const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) {
        const std::string e = std::strerror(errno);
        close_all();
        return "cannot hold " + dir + ": " + e;
      }
      held.emplace_back(dir, fd);
    }
    if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
      const std::string e = std::strerror(errno);
      close_all();
      return "no private /tmp: " + e;
    }
    for (const auto& [dir, fd] : held) {
      const std::string from = "/proc/self/fd/" + std::to_string(fd);
      if (::mkdir(dir.c_str(), 0755) != 0 || ::mount(from.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        const std::string e = std::strerror(errno);
        close_all();
        return "cannot bind " + dir + " back into the private /tmp: " + e;
      }
    }
    close_all();
    return private_run();
  }();
  return why;
}

}  // namespace marivolte::testing
