#include "rendezvous_mediator/kcp_accept.hpp"

#include <fmt/format.h>

#include "kcp-sys/kcp_stream.hpp"
#include "kcp-sys/packet_def.hpp"
#include "kmr_common/log/log.hpp"
#include "rendezvous_link/ipv6_punch.hpp"
#include "rendezvous_link/low_ttl.hpp"

namespace marivolte::rendezvous_mediator {
namespace {

namespace asio = boost::asio;
using kmr_common::Bytes;
using kmr_common::SocketAddr;
using kmr_common::Status;
const kmr_common::log::Logger logger{"vuzadozedid::rendezvous_mediator"};

std::string local_text(const asio::ip::udp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.local_endpoint(ec);
  if (ec) return "(unknown: " + ec.message() + ")";
  return SocketAddr::from(ep).to_string();
}

// The steps that may fail; the caller wraps the cause into the one error text.
asio::awaitable<Status> accept_and_serve(std::shared_ptr<asio::ip::udp::socket> socket, SocketAddr peer,
                                         PeerGrants grants, std::optional<PunchPlace>& place,
                                         const KcpAcceptEnv& env) {
  boost::system::error_code ec;
  socket->connect(peer.udp(), ec);
  if (ec) co_return kmr_common::make_error(ec.message());

  // This side punches first: its probes open its own NAT only until the peer is heard.
  auto punched = co_await rendezvous_link::udp_punch(socket, true, *env.rng, *env.timers, *env.clock,
                                                     rendezvous_link::kPunchOpenTtl);
  if (!punched.ok()) co_return punched.error_value();
  std::optional<Bytes> first = std::move(punched).value();
  if (first && first->size() < kcp_sys::kPacketHeaderLen) {
    KMR_LOG_DEBUG(logger, "dropped {} bytes of peer data after the punch: shorter than a KCP header", first->size());
    first.reset();
  }

  auto accepted = co_await kcp_sys::KcpStream::accept(
      socket, std::chrono::duration_cast<kcp_sys::Duration>(kKcpWait), std::move(first), env.kcp_clock);
  if (!accepted.ok()) co_return accepted.error_value();
  kcp_sys::KcpPeerStream kp = std::move(accepted).value();
  // Admitted: the place counts punches in flight, not sessions, so it goes
  // back now (as on the TCP path) while the session runs on.
  if (place) place->release();

  const SocketAddr local = SocketAddr::from(socket->local_endpoint(ec));
  kmr_common::Stream stream = kcp_sys::make_kcp_peer_stream(std::move(kp.stream), local);
  if (env.acceptor == nullptr) co_return kmr_common::make_error("no acceptor");
  // The endpoint and the I/O loop stay up for as long as the connection runs.
  Status served = co_await env.acceptor->create_tcp_connection(std::move(stream), peer, true, std::move(grants));
  if (!served.ok()) {
    // A refused or failed connection dropped its stream, which queued a FIN:
    // it goes out before the socket stops, so that the peer fails at once
    // instead of waiting for a signed id that never comes.
    co_await kmr_common::sleep(*env.timers, std::chrono::duration<float>(kFinLinger).count());
    kp.stop.stop();
  }
  co_return served;
}

}  // namespace

std::string elapsed_text(std::chrono::nanoseconds d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

asio::awaitable<Status> kcp_accept(std::shared_ptr<asio::ip::udp::socket> socket, SocketAddr peer, PeerGrants grants,
                                   std::optional<PunchPlace> place, const KcpAcceptEnv& env) {
  const auto start = env.clock->steady_now();
  Status r = co_await accept_and_serve(socket, peer, std::move(grants), place, env);
  if (place) place->release();
  if (r.ok()) co_return r;
  co_return kmr_common::make_error(fmt::format("Stop listening on {} for remote {} with KCP, {} elapsed: {}",
                                               local_text(*socket), peer.to_string(),
                                               elapsed_text(env.clock->steady_now() - start), r.error()));
}

}  // namespace marivolte::rendezvous_mediator
