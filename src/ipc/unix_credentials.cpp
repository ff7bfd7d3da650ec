#include "ipc/unix_credentials.hpp"

#include "kmr_common/base/read_file.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace marivolte::ipc::unix_credentials {

namespace fs = std::filesystem;
using kmr_common::make_error;
using kmr_common::Result;

PeerCredentials peer_credentials(int fd) {
  PeerCredentials out;
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof(cred)) {
    out.uid = static_cast<uint32_t>(cred.uid);
    if (cred.pid > 0) out.pid = static_cast<int32_t>(cred.pid);
  }
  return out;
}

Result<fs::path> exe_path_of(int32_t pid) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return make_error("Failed to query peer process path from pid " + std::to_string(pid));
  fs::path c = fs::canonical(p, ec);
  if (ec) return make_error("Failed to canonicalize peer executable path '" + p.string() + "': " + ec.message());
  return c;
}

Result<fs::path> current_exe_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return make_error("Failed to resolve current executable path: " + ec.message());
  fs::path c = fs::canonical(p, ec);
  if (ec) return make_error("Failed to canonicalize current executable path '" + p.string() + "': " + ec.message());
  return c;
}

namespace {

// The process may end while it is read: its entries then read as empty.
std::string read_file(const fs::path& p) { return kmr_common::read_whole_file(p, 1 << 20).value_or(std::string()); }

}  // namespace

std::optional<ProcessInfo> process_info(int32_t pid) {
  const fs::path dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  info.uid = static_cast<uint32_t>(st.st_uid);
  info.name = read_file(dir / "comm");
  while (!info.name.empty() && (info.name.back() == '\n' || info.name.back() == '\0')) info.name.pop_back();
  const std::string cmd = read_file(dir / "cmdline");
  size_t start = 0;
  while (start < cmd.size()) {
    size_t end = cmd.find('\0', start);
    if (end == std::string::npos) end = cmd.size();
    info.cmdline.emplace_back(cmd.substr(start, end - start));
    start = end + 1;
  }
  return info;
}

std::vector<ProcessInfo> process_snapshot() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int32_t pid = 0;
    try {
      pid = std::stoi(name);
    } catch (...) {
      continue;
    }
    if (auto info = process_info(pid)) out.push_back(std::move(*info));
  }
  return out;
}

}  // namespace marivolte::ipc::unix_credentials
