// The process's peak resident memory, for tests that bound what one input
// from outside can make the process hold. Linux only (procfs).
#pragma once

#include <cstddef>
#include <fstream>
#include <string>

namespace marivolte::testing {

// Restarts the peak at the current resident size (read it back with
// peak_rss() for the base of a growth).
inline void reset_peak_rss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// Peak resident memory in bytes since the start or the last reset; 0 when unknown.
inline size_t peak_rss() {
  std::ifstream in("/proc/self/status");
  std::string key;
  while (in >> key) {
    if (key == "VmHWM:") {
      size_t kib = 0;
      in >> kib;
      return kib * 1024;
    }
    std::getline(in, key);
  }
  return 0;
}

}  // namespace marivolte::testing
