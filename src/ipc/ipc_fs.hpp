// The socket folders under the shared /tmp: made, checked and repaired through
// descriptors opened without following links, so that another local user who
// swaps a path between our check and our change never gets us to touch
// something else. Stale entries go relative to the folder's descriptor; the
// pid file is opened no-follow and non-blocking and checked before use.
// Stateless; every descriptor is closed before return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kmr_common/base/result.hpp"

namespace marivolte::ipc {

// "_service" and every postfix beginning with "_uinput_".
bool is_service_scoped(std::string_view postfix);

}  // namespace marivolte::ipc

namespace marivolte::ipc::ipc_fs {

// Makes or checks the socket's folder: owned by us, mode 0700 (0711 for the
// service folder, which root takes over from a user). True when it had to
// repair the owner or the mode.
kmr_common::Result<bool> ensure_parent_dir(const std::string& socket_path, std::string_view postfix);

// Removes one entry of an open folder, never following a link; a missing entry is fine.
kmr_common::Status remove_entry_at(int dir_fd, const std::string& dir, const std::string& name);

// Removes the socket of a postfix (at its usual path); a missing folder is fine.
kmr_common::Status remove_stale_socket(std::string_view postfix);
// The same for a given socket path.
kmr_common::Status remove_stale_socket_at(const std::string& socket_path);

// Removes "ipc<postfix>" and "ipc<postfix>.pid" from the socket's folder.
kmr_common::Status scrub_parent_dir(const std::string& socket_path, std::string_view postfix);

// Our pid in decimal, no newline, mode 0600.
kmr_common::Status write_pid_file(const std::string& pid_path);

// The pid a regular pid file names (0 and unreadable files give nothing).
std::optional<uint32_t> read_pid_file(const std::string& pid_path);

}  // namespace marivolte::ipc::ipc_fs
