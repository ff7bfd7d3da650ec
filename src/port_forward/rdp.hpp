// Starting the RDP client for a port-forward listener of an RDP session:
// the stored credential for "localhost" is replaced (cmdkey), then the
// client is started for the listener's port (mstsc) and left to itself.
//
// The credentials come in memory from the session; the password reaches
// cmdkey on its standard input, never through argv or the environment.
// Where a program is missing the error is logged and the caller goes on.
// Runs on the caller's thread and waits for cmdkey.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform_base/system_commands.hpp"
#include "protocol/secret.hpp"

namespace marivolte::port_forward {

// Only for RDP sessions.
struct RdpCredentials {
  std::string username;
  protocol::SecretText password;
};

void launch_rdp_client(uint16_t port, const std::optional<RdpCredentials>& credentials,
                       platform::SystemCommands& commands);

}  // namespace marivolte::port_forward
