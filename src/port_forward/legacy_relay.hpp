// The relay of one local client over its own logged-in peer connection
// (the peer does not multiplex, or multiplexing is switched off): bytes are
// copied both ways until either side ends; there is no half-close.
//
// The session cipher stays on: each chunk of the local byte stream goes as
// one sealed frame (Stream::send_raw), as the controlled side relays it.
//
// One task per local client on the session's runtime, the only user of its
// local connection and peer stream; it holds the session for its life.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <string>
#include <vector>

#include "client/reach.hpp"
#include "client/session_interface.hpp"

namespace marivolte::port_forward {

inline constexpr size_t kRelayChunkBytes = 65536;

// Copies until either side ends, then drops both.
boost::asio::awaitable<void> relay_forward(boost::asio::ip::tcp::socket local, client::ConnectOutcome peer);

// The buffered bytes of the login were already sent. `shown`: the tab's
// report of this connection (ShownConnections), dropped when the relay ends.
boost::asio::awaitable<void> run_accepted_forward(std::shared_ptr<client::SessionInterface> session,
                                                  boost::asio::ip::tcp::socket local, client::ConnectOutcome peer,
                                                  std::string client_addr, std::shared_ptr<void> shown = nullptr);

// Sends the bytes the local client sent during the login first.
boost::asio::awaitable<void> run_legacy_forward(std::shared_ptr<client::SessionInterface> session,
                                                boost::asio::ip::tcp::socket local, client::ConnectOutcome peer,
                                                std::vector<uint8_t> local_buffer, std::string client_addr,
                                                std::shared_ptr<void> shown = nullptr);

}  // namespace marivolte::port_forward
