// Who is on the other end of a Unix-domain socket, and what runs as which
// process: SO_PEERCRED and /proc. Values that cannot be read are absent rather
// than errors; callers decide what an unknown peer means. Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace marivolte::ipc::unix_credentials {

struct PeerCredentials {
  std::optional<uint32_t> uid;
  std::optional<int32_t> pid;  // only a pid above 0
};

PeerCredentials peer_credentials(int fd);

// The canonical path of a process's executable.
kmr_common::Result<std::filesystem::path> exe_path_of(int32_t pid);
kmr_common::Result<std::filesystem::path> current_exe_path();

struct ProcessInfo {
  int32_t pid = 0;
  std::string name;  // /proc/<pid>/comm
  std::optional<uint32_t> uid;
  std::vector<std::string> cmdline;
};
std::vector<ProcessInfo> process_snapshot();
std::optional<ProcessInfo> process_info(int32_t pid);

}  // namespace marivolte::ipc::unix_credentials
