// What the host tests read of the processes they start: a file whole, the
// processes that run in one test home and the window's log.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace marivolte::testing {

// Whatever could be read: reading a process's files under /proc fails while
// it ends, which a stream would throw as an exception.
inline std::string readAll(const std::filesystem::path& p) {
  std::string out;
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Pids of the processes whose HOME is `home` and whose arguments hold `arg`.
inline std::vector<pid_t> processesOf(const std::filesystem::path& home, const std::string& arg) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = d.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmd = readAll(d.path() / "cmdline"), env = readAll(d.path() / "environ");
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find(arg) != std::string::npos && env.find("HOME=" + home.string() + '\0') != std::string::npos) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

// The window's own log files in one test home, whole (the other roles log
// in folders below).
inline std::string windowLogs(const std::filesystem::path& home) {
  std::string all;
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(home / ".local/state/Veltrano/log", ec)) {
    if (f.is_regular_file()) all += readAll(f.path());
  }
  return all;
}

}  // namespace marivolte::testing
