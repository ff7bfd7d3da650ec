// The process's peak and anonymous resident memory, for tests that bound what
// one input from outside, or one buffer, makes the process hold. Linux only (procfs).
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

// Anonymous resident KiB of this process now; -1 when unknown.
inline long rss_anon_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string key; in >> key;) {
    if (key == "RssAnon:") {
      long kib = -1;
      in >> kib;
      return kib;
    }
  }
  return -1;
}

}  // namespace marivolte::testing
