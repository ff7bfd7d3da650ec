// For tests that start this test binary again through the launcher of a
// program as another user, which hands the child nothing of the test's
// environment: the child finds its report folder by its parent's pid, and
// writes there what it was given (its user, session, terminal, descriptors
// and environment).
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace marivolte::testing {

// The report folder of the children of `parent`.
inline std::string probe_dir(pid_t parent) { return "/tmp/veltrano-probe-" + std::to_string(parent); }

// The folder for this process's children to report in, theirs to write; a
// leftover of an earlier process of this pid goes first.
inline bool make_probe_dir(uid_t child_uid) {
  const std::string dir = probe_dir(::getpid());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return ::mkdir(dir.c_str(), 0700) == 0 && ::chown(dir.c_str(), child_uid, child_uid) == 0;
}

inline std::string link_target(const std::string& path) {
  char target[256] = {};
  const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
  return std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
}

// What this process was given, one fact a line:
//   uid N / own-session 0|1 / controlling-tty none|yes / std <0> <1> <2> /
//   held <fd> <target> (each descriptor above 2) / tiocsti N (descriptors,
//   its terminal among them, through which it could type) / env K=V ... / end
inline std::string child_facts() {
  std::string facts = "uid " + std::to_string(::getuid()) + "\n";
  facts += "own-session " + std::string(::getsid(0) == ::getpid() ? "1" : "0") + "\n";
  int typed = 0;
  char c = '#';
  const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  facts += "controlling-tty " + std::string(tty >= 0 ? "yes" : errno == ENXIO ? "none" : "unknown") + "\n";
  if (tty >= 0) {
    typed += ::ioctl(tty, TIOCSTI, &c) == 0 ? 1 : 0;
    ::close(tty);
  }
  for (int fd = 0; fd <= 2; ++fd) typed += ::ioctl(fd, TIOCSTI, &c) == 0 ? 1 : 0;
  facts += "std";
  for (int fd = 0; fd <= 2; ++fd) facts += " " + link_target("/proc/self/fd/" + std::to_string(fd));
  facts += "\n";
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      const int fd = std::atoi(e->d_name);
      if (fd <= 2 || fd == ::dirfd(d)) continue;
      facts += "held " + std::to_string(fd) + " " + link_target("/proc/self/fd/" + std::string(e->d_name)) + "\n";
    }
    ::closedir(d);
  }
  facts += "tiocsti " + std::to_string(typed) + "\n";
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  std::sort(env.begin(), env.end());
  for (const auto& kv : env) facts += "env " + kv + "\n";
  return facts + "end\n";
}

// The child's side, run before main: when this process was started with
// `flag` by a parent that made its probe folder, it reports and ends.
inline bool report_if_probed(const std::string& flag) {
  std::string cmdline;
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (cmdline.find(std::string(1, '\0') + flag + std::string(1, '\0')) == std::string::npos) return false;
  const std::string dir = probe_dir(::getppid());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  const std::string facts = child_facts();
  std::ofstream(dir + "/report") << facts;
  std::_Exit(0);
}

// The report of a child of `parent`, one fact a line; empty when none came.
inline std::vector<std::string> probe_report(pid_t parent) {
  std::vector<std::string> lines;
  std::ifstream in(probe_dir(parent) + "/report");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The facts of a report that start with `key` and a space, without them.
inline std::vector<std::string> facts_of(const std::vector<std::string>& report, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& l : report) {
    if (l.starts_with(key + " ")) out.push_back(l.substr(key.size() + 1));
  }
  return out;
}

}  // namespace marivolte::testing
