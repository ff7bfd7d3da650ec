// Where the mediator hands every stream that comes up (punched, relayed,
// intranet, direct): the server's accept path, which admits it, runs the
// handshake when `secure` is set, and runs the connection. The server
// implements it; tests fake it.
//
// Called from request tasks on the mediator's runtime; an implementation may
// hold the call for the life of the connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "kmr_common/base/result.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "kmr_common/transport/stream.hpp"
#include "protocol/rendezvous_rules.hpp"

namespace marivolte::rendezvous_mediator {

// What the rendezvous server granted for this connection. Anyone can send a
// datagram or sit on an unkeyed link, so only a request that came over the
// key-verified link to the server carries grants; otherwise the local
// settings decide.
struct PeerGrants {
  std::optional<uint64_t> control_permissions;
  std::optional<kmr::ControlledContext> controlled_context;
  // A stream of the direct-access port: no rendezvous server gave its peer
  // our key, so what the peer says of that key means nothing.
  bool direct_port = false;

  template <class Request>
  static PeerGrants of(const Request& r, protocol::RendezvousLink link) {
    PeerGrants g;
    g.control_permissions = protocol::trusted_control_permissions(r.control_permissions, link);
    if (link == protocol::RendezvousLink::kKeyVerified && r.controlled_context.has()) {
      g.controlled_context = r.controlled_context.get();
    }
    return g;
  }
};

class StreamAcceptor {
 public:
  virtual ~StreamAcceptor() = default;
  virtual boost::asio::awaitable<kmr_common::Status> create_tcp_connection(kmr_common::Stream stream,
                                                                           kmr_common::SocketAddr peer, bool secure,
                                                                           PeerGrants grants) = 0;
};

}  // namespace marivolte::rendezvous_mediator
