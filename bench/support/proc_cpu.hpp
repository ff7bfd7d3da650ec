// CPU time of this process, of another one, and of a process group, for
// benchmarks that weigh idle work.
#pragma once

#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace bench_support {

inline double process_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// utime + stime (all threads) and the process group, from /proc/<pid>/stat.
struct ProcCpu {
  double ms = 0;
  long pgid = -1;
  double children_ms = 0;  // cutime + cstime: the children it has waited for, and theirs
};
inline ProcCpu read_stat_cpu(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return {};
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  ProcCpu out;
  double ticks = 0, child_ticks = 0;
  for (int i = 3; fields >> f && i <= 17; ++i) {
    if (i == 5) out.pgid = std::stol(f);
    if (i == 14 || i == 15) ticks += std::stod(f);
    if (i == 16 || i == 17) child_ticks += std::stod(f);
  }
  const double tick_ms = 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
  out.ms = ticks * tick_ms;
  out.children_ms = child_ticks * tick_ms;
  return out;
}

inline ProcCpu read_proc_cpu(long pid) { return read_stat_cpu("/proc/" + std::to_string(pid) + "/stat"); }
// One thread alone: /proc/<tid>/stat would count its whole process.
inline double thread_cpu_ms(long pid, long tid) {
  return read_stat_cpu("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat").ms;
}

inline double other_cpu_ms(pid_t pid) { return read_proc_cpu(pid).ms; }

// Every live process of the group (a server and the helpers it started).
inline double group_cpu_ms(pid_t pgid) {
  double sum = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    const auto c = read_proc_cpu(pid);
    if (c.pgid == pgid) sum += c.ms;
  }
  closedir(d);
  return sum;
}

}  // namespace bench_support
