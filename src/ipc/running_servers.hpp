// The users' background servers that run on this machine, as root finds them:
// every user's server listens in a socket folder of its own under /tmp, named
// after its uid and owned by it. A folder that another user made, a link or a
// file in its place belongs to no server; a folder without a listener holds
// no running server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "ipc/connection.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::ipc {

// The uids of the socket folders in `tmp` (named <APP_NAME>-<uid>, a folder
// owned by that uid), ascending.
std::vector<uint32_t> server_folder_uids(const std::filesystem::path& tmp = "/tmp");

// A connection to the main socket of uid's server; nothing when no server of
// that user listens there (no folder of theirs, no socket, nobody accepting).
boost::asio::awaitable<kmr_common::Result<std::optional<IpcConnection>>> connect_running_server(uint32_t uid);

}  // namespace marivolte::ipc
