// Where a process's resident memory is: /proc/<pid>/smaps summed by what is
// mapped (a library's file name, [heap], [stack], or "anon" for the unnamed
// maps: the other malloc arenas, thread stacks and the libraries' own pools).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bench_support {

struct SmapsEntry {
  std::string name;
  double rss_kb = 0;
  double anon_kb = 0;  // of it, private changes (heap, relocations, .bss)
  int maps = 0;
};

inline std::vector<SmapsEntry> smaps_by_name(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, SmapsEntry> by;
  std::string line;
  SmapsEntry* cur = nullptr;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    // A map's header: "start-end perms offset dev inode [path]".
    const bool header = line.find('-') < line.find(' ') && line.find(':') > line.find(' ');
    if (header) {
      std::istringstream in(line);
      std::string range, perms, offset, dev, inode, path;
      in >> range >> perms >> offset >> dev >> inode;
      std::getline(in, path);
      path.erase(0, path.find_first_not_of(' '));
      std::string name = path.empty() ? "anon" : path;
      if (const auto slash = name.rfind('/'); slash != std::string::npos && name[0] == '/') {
        name = name.substr(slash + 1);
      }
      cur = &by[name];
      cur->name = name;
      ++cur->maps;
      continue;
    }
    if (cur == nullptr) continue;
    if (line.rfind("Rss:", 0) == 0) cur->rss_kb += std::stod(line.substr(4));
    if (line.rfind("Anonymous:", 0) == 0) cur->anon_kb += std::stod(line.substr(10));
  }
  std::vector<SmapsEntry> out;
  for (auto& [_, e] : by) out.push_back(e);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rss_kb > b.rss_kb; });
  return out;
}

// The largest entries, one a line, with the total and the number of files.
inline void print_smaps_summary(const char* title, pid_t pid, size_t top = 25) {
  const auto entries = smaps_by_name(pid);
  double total = 0;
  size_t files = 0;
  for (const auto& e : entries) {
    total += e.rss_kb;
    if (e.name.find(".so") != std::string::npos) ++files;
  }
  std::fprintf(stderr, "-- %s: RSS %.1f MB in %zu shared objects and the maps below\n", title, total / 1024.0, files);
  for (size_t i = 0; i < entries.size() && i < top; ++i) {
    const auto& e = entries[i];
    std::fprintf(stderr, "  %8.0f kB rss %8.0f kB anon %3d maps  %s\n", e.rss_kb, e.anon_kb, e.maps, e.name.c_str());
  }
}

}  // namespace bench_support
