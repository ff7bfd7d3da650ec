// A user's background server as root reaches it: the server listens in the
// user's socket folder (kmr_common::config::ipc_dir). A folder that another
// user made, a link or a file in its place, or a link at the socket's name
// belongs to no server; a folder without a listener holds no running server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "ipc/connection.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::ipc {

// A connection to the main socket of uid's server; nothing when no server of
// that user listens there (no folder of theirs, no socket, nobody accepting).
boost::asio::awaitable<kmr_common::Result<std::optional<IpcConnection>>> connect_running_server(uint32_t uid);

}  // namespace marivolte::ipc
