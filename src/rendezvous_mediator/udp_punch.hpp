// The UDP way of answering a punch-hole request, and the IPv6 punch.
//
// punch_udp() sends the PunchHoleSent reply as a datagram from a fresh UDP
// socket to the rendezvous server, repeats it twice within about 60 ms
// (udp_punch_resend), and, when a place among the UDP punches in flight was
// taken, turns that socket into a KCP peer stream for the peer's UDP port
// (kcp_accept). Without a place only the reply goes out.
//
// punch_ipv6() opens a socket on this device's public IPv6 address, starts
// the KCP acceptance for the peer's IPv6 address in a task of its own (which
// owns the place), and returns this side's address for the reply.
//
// install_punch_hooks() plugs both into a RequestEnv, so a PunchHole that
// asks for UDP (or carries the peer's IPv6 address) takes these ways.
//
// Everything runs on the calling request task's executor; the resends and
// the IPv6 acceptance are detached tasks that own what they use.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "kmr_common/base/bytes.hpp"
#include "kmr_common/base/result.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "rendezvous_mediator/acceptor.hpp"
#include "rendezvous_mediator/kcp_accept.hpp"
#include "rendezvous_mediator/mediator.hpp"
#include "rendezvous_mediator/requests.hpp"

namespace marivolte::rendezvous_mediator {

inline constexpr int kUdpResends = 2;

// kDeclined without a place (the reply went out), kServed once the KCP
// stream's connection has ended. Errors: resolving the server, creating the
// socket, serialising or sending the reply, and the KCP acceptance's.
boost::asio::awaitable<kmr_common::Result<RequestOutcome>> punch_udp(const RendezvousMediator& m,
                                                                    UdpPunchRequest req, const KcpAcceptEnv& env);

// Sends `datagram` to `target` twice more, each after (rand_u15 mod 20 + 10)
// ms; send errors are ignored. Detached; owns its share of the socket.
void udp_punch_resend(std::shared_ptr<boost::asio::ip::udp::socket> socket, kmr_common::Bytes datagram,
                      kmr_common::SocketAddr target, kmr_common::Timers& timers);

// This side's mangled IPv6 address, or nothing (no place, no public IPv6
// address, socket failure).
boost::asio::awaitable<std::optional<kmr_common::Bytes>> punch_ipv6(kmr_common::SocketAddr peer_v6,
                                                                    PeerGrants grants,
                                                                    std::optional<PunchPlace> place,
                                                                    KcpAcceptEnv env);

// Fills env.udp_punch (punch_udp) and env.ipv6_punch (punch_ipv6) with `kcp`
// for the KCP side; kcp.acceptor unset: env.acceptor.
void install_punch_hooks(RequestEnv& env, KcpAcceptEnv kcp = {});

}  // namespace marivolte::rendezvous_mediator
