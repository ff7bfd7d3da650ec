// The port-forward listener of a port-forward or RDP session: it owns the
// local listening socket on 127.0.0.1 and hands each accepted client to the
// session's multiplexed tunnel (building it with the first client), or to a
// peer connection of its own when the peer or the switch says no to
// multiplexing.
//
// Lifecycle: the session runs listen_port_forward on its runtime for each
// forward and awaits it; it ends with success on Close (or when the command
// queue has no sender left, or a connection step asked to close) and with
// the bind error when the socket cannot be opened; never because of a peer
// or a local client. When it ends, every tunnel of the session ends
// ("window closed"); relays of single clients run on until their ends.
//
// Threading: one task. A connection step (login) runs inside it, so further
// clients wait in the backlog meanwhile; accepting and the commands are
// waited for fairly.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/session_command.hpp"
#include "client/session_interface.hpp"
#include "kmr_common/base/result.hpp"
#include "port_forward/connect.hpp"
#include "port_forward/rdp.hpp"
#include "protocol/secret.hpp"

namespace marivolte::port_forward {

// Listens on 127.0.0.1:<local_port> (0 = system-chosen, RDP) and forwards each
// accepted client to the peer; returns ok when `commands` delivers Close or closes,
// an error text when the listening socket cannot be opened.
boost::asio::awaitable<kmr_common::Status> listen_port_forward(
    std::string peer_id, protocol::SecretBytes password, int32_t local_port, std::string remote_host,
    int32_t remote_port, client::SessionCommandReceiver commands, std::string key, std::string token,
    std::shared_ptr<client::SessionInterface> session, std::optional<RdpCredentials> rdp = std::nullopt);

struct ListenerArgs {
  std::string peer_id;
  protocol::SecretBytes password;
  int32_t local_port = 0;
  std::string remote_host;
  int32_t remote_port = 0;
  client::SessionCommandReceiver commands;
  std::string key;
  std::string token;
  std::shared_ptr<client::SessionInterface> session;
  std::optional<RdpCredentials> rdp;
};

// listen_port_forward with its neighbours given (tests, benches).
boost::asio::awaitable<kmr_common::Status> run_port_forward_listener(ListenerArgs a, PortForwardEnv env);

// The neighbours listen_port_forward runs with: the program's connect chain
// and, as each step's companion, the HC connection.
PortForwardEnv program_port_forward_env();

}  // namespace marivolte::port_forward
