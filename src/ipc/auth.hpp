// Who may talk on a channel. Servers check clients when a connection is
// accepted (same user or root on the user channels, the console user or root
// running our own executable on the service channels) and, on "_service",
// again for every SyncConfig; clients that reach another user's socket as root
// check the listener. Rejections are logged through 5-second gates, one per
// log site, whose next line says how many rejections it stands for.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/connection.hpp"
#include "kmr_common/base/result.hpp"

namespace marivolte::ipc {

// Sessions the user's UI controls (set by ControllingSessionCount).
std::atomic<uint64_t>& CONTROLLING_SESSION_COUNT();

// The sync gate's identity check: root, or the process that listens on its
// user's main socket.
boost::asio::awaitable<kmr_common::Status> verify_sync_client(const IpcConnection& c);
// A root client's check of a user's main listener.
kmr_common::Status verify_main_ipc_server(const IpcConnection& c, uint32_t expected_uid);
// The user whose background server a root one-shot command talks to.
kmr_common::Result<uint32_t> find_server_process_uid();

}  // namespace marivolte::ipc

namespace marivolte::ipc::ipc_auth {

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
kmr_common::Result<std::filesystem::path> peer_exe_path(int32_t pid);

// The peer runs our executable (or, on "_service", its sibling: in the same
// folder, or the other program of the same install root).
kmr_common::Status verify_ipc_peer(std::optional<int32_t> pid, std::string_view postfix);
bool sibling_rule(const std::filesystem::path& peer, const std::filesystem::path& current);

// Admission of every user channel ("", "_cm", "_url", "_whiteboard"): root,
// or our own uid; with an installed application a same-user peer must also
// run our executable. `installed` defaults to is_installed().
bool authorize_user_channel_peer(const IpcConnection& c, std::string_view postfix,
                                 std::optional<bool> installed = std::nullopt);
// The rule of the service channels: root, or the user logged in at the
// console (never the login window's 0, never a user who merely runs a process).
bool service_admits_uid(uint32_t uid, std::optional<uint32_t> console);
// The console user that rule is applied with, as the root daemon sees it.
std::optional<uint32_t> service_console_uid();
bool authorize_service_scoped_peer(const IpcConnection& c, std::string_view postfix);

void reject_service_sync_client(const std::string& error);

// Printed form of an optional number in rejection lines: "Some(5)" or "None".
std::string optional_text(const std::optional<int64_t>& v);

namespace testing {
// The clock of the rejection gates, and putting them back to "never passed".
void set_throttle_clock(std::function<std::chrono::steady_clock::time_point()> now);
void reset_throttles();
// Overrides the console user (nullopt in the outer optional: the real one).
void set_console_uid(std::optional<std::optional<uint32_t>> uid);
}  // namespace testing

}  // namespace marivolte::ipc::ipc_auth
