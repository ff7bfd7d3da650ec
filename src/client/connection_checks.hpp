// Two checks of a connection attempt that ask someone else:
//
// check_switch_sides_uuid() asks the local background server over its main
// IPC channel whether a switch-sides uuid is valid for a peer (Check) or
// takes it (Consume). Only an answer that echoes the same uuid, peer id and
// operation and says yes counts; anything else, including no server or no
// answer within 1000 ms, is no. Nothing is logged.
//
// check_insecure_connection() shows the insecure-connection notice and waits
// for the user's decision on the session's command channel, which it reads
// alone while it runs.
//
// Both run on the session's runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/data.hpp"
#include "ipc/handler.hpp"

namespace marivolte::client {

inline constexpr uint64_t kSwitchUuidIpcTimeoutMs = 1000;

boost::asio::awaitable<bool> check_switch_sides_uuid(std::string peer_id, ipc::Uuid uuid, ipc::SwitchSidesUuidOp op);

inline constexpr std::string_view kInsecureMsgType = "insecure-connection-nocancel-hasclose";
inline constexpr std::string_view kInsecureTitle = "Insecure Connection";
inline constexpr std::string_view kInsecureText = "conn-e2ee-unavailable-tip";

// How the command channel's commands bear on the decision.
enum class InsecureCommand {
  kContinue,  // "continue-insecure-connection" set to "Y"
  kAbort,     // the same key with any other value
  kClose,     // the session is closed
  kOther,     // anything else: dropped
  kPeerEnded, // the peer's stream ended or failed before the answer
};

using SessionMsgbox =
    std::function<void(std::string_view type, std::string_view title, std::string_view text, std::string_view link)>;
// The next command; nothing once the channel has ended.
using NextInsecureCommand = std::function<boost::asio::awaitable<std::optional<InsecureCommand>>()>;

// True to go on with the connection.
boost::asio::awaitable<bool> check_insecure_connection(const SessionMsgbox& msgbox, const NextInsecureCommand& next);

}  // namespace marivolte::client
