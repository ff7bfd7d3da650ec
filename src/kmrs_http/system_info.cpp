// The system-information reader on Linux: /proc/cpuinfo, sysconf,
// /etc/os-release and uname.
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "kmrs_http/sync.hpp"

namespace marivolte::kmrs_http {

namespace {

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return std::string();
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// "PRETTY_NAME" of os-release, without its quotes.
std::string os_pretty_name() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string v = trim(line.substr(12));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::string();
}

}  // namespace

SystemFacts read_system_facts() {
  SystemFacts f;
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  int processor = -1;
  std::string physical_id;
  std::set<std::pair<std::string, std::string>> cores;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = trim(line.substr(0, colon));
    const std::string value = trim(line.substr(colon + 1));
    if (key == "processor") {
      ++processor;
    } else if (processor == 0 && key == "model name") {
      f.cpu_brand = value;
    } else if (processor == 0 && key == "cpu MHz") {
      double mhz = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), mhz);
      if (ec == std::errc() && mhz > 0 && mhz < 1e7) f.cpu_mhz = static_cast<uint64_t>(mhz);
    } else if (key == "physical id") {
      physical_id = value;
    } else if (key == "core id") {
      cores.emplace(physical_id, value);
    }
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  f.logical_cpus = online > 0 ? static_cast<uint32_t>(online) : 1;
  f.physical_cpus = static_cast<uint32_t>(cores.size());
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) f.memory_bytes = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
  f.os_id = "linux";
  f.os_long = os_pretty_name();
  if (f.os_long.empty()) {
    struct utsname u {};
    if (::uname(&u) == 0) f.os_long = std::string(u.sysname) + " " + u.release;
  }
  return f;
}

}  // namespace marivolte::kmrs_http
