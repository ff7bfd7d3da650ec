// Gives this process, and everything it starts, a /run of its own (a private
// mount namespace with a fresh tmpfs there), so that root's socket folders
// below /run/<app> are the test program's alone: the servers, daemons and
// peers a test starts as child processes find them by the real rule, and no
// two test programs, nor a test and the machine's own daemon, ever meet there.
// Every other entry of the machine's /run is bound back at its name; root's
// folders of the program's name are not. Each test program calls it before
// main (private_run.cpp); a program of ours that a test program runs again
// inherits its namespace and keeps it (kInheritedMark). Once per process.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kmr_common/config/paths.hpp"

namespace marivolte::testing {

// Set in the environment once the private /run is in place.
inline constexpr const char* kInheritedMark = "VELTRANO_TEST_PRIVATE_RUN";

// The empty text when the private /run is in place, else why not (a test
// that needs it skips).
inline const std::string& private_run() {
  static const std::string why = []() -> std::string {
    if (const char* mark = std::getenv(kInheritedMark); mark != nullptr && *mark != '\0') return "";
    if (::geteuid() != 0) return "a private /run needs root";
    const std::string ours =
        std::filesystem::path(kmr_common::config::ipc_dir(0, "_service")).parent_path().filename().string();
    if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("no private mounts: ") + std::strerror(errno);
    struct Entry {
      std::string name;
      int fd = -1;  // held across the mount, the bind's source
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
      if (n == "." || n == ".." || n == ours) continue;
      const std::string path = "/run/" + n;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;
      Entry e;
      e.name = n;
      if (S_ISLNK(st.st_mode)) {
        std::error_code ec;
        e.link = std::filesystem::read_symlink(path, ec).string();
        if (ec) continue;
      } else {
        e.fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (e.fd < 0) continue;
        e.dir = S_ISDIR(st.st_mode);
      }
      entries.push_back(std::move(e));
    }
    ::closedir(d);
    if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
      const std::string e = std::strerror(errno);
      close_all();
      return "no private /run: " + e;
    }
    // Best effort: an entry that cannot come back is missing only here.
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
    ::setenv(kInheritedMark, "1", 1);
    return "";
  }();
  return why;
}

}  // namespace marivolte::testing
