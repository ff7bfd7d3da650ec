// Gives the calling thread, and everything it starts from then on, a /tmp of
// its own (a private mount namespace over a fresh tmpfs), so that a test's
// servers never reach or replace the sockets of a real session or of another
// test run on this machine under the same user. Once per process. It comes
// with the process's private /run (private_run.hpp), where root's sockets go.
//
// A checkout or build tree under /tmp (a clone in /tmp/x) stays reachable:
// the top folder under /tmp that holds the working folder or this test
// binary is bound back at the same path inside the private /tmp.
#pragma once

#include <fcntl.h>
#include <sched.h>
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

#include "tests/support/private_run.hpp"

namespace marivolte::testing {

// "/tmp/<first part>" of a path under /tmp, else the empty text.
inline std::string tmp_top_folder(const std::filesystem::path& p) {
  auto it = p.begin();
  if (p.empty() || it == p.end() || *it != "/" || ++it == p.end() || *it != "tmp" || ++it == p.end()) return {};
  return "/tmp/" + it->string();
}

// The empty text when the private /tmp is in place, else why not (tests skip).
inline const std::string& private_tmp() {
  static const std::string why = []() -> std::string {
    if (const auto& run = private_run(); !run.empty()) return run;
    std::set<std::string> keep;
    std::error_code ec;
    for (const auto& p : {std::filesystem::current_path(ec), std::filesystem::read_symlink("/proc/self/exe", ec)}) {
      const auto canonical = std::filesystem::weakly_canonical(p, ec);
      if (auto top = tmp_top_folder(canonical); !top.empty()) keep.insert(top);
    }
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
    return "";
  }();
  return why;
}

}  // namespace marivolte::testing
