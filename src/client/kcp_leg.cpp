#include "client/kcp_leg.hpp"

#include "kmr_common/log/log.hpp"
#include "rendezvous_link/ipv6_punch.hpp"

namespace marivolte::client {
namespace {

namespace asio = boost::asio;
const kmr_common::log::Logger logger{"vuzadozedid::client"};

}  // namespace

asio::awaitable<kmr_common::Result<KcpLeg>> connect_kcp(std::shared_ptr<asio::ip::udp::socket> socket,
                                                        kmr_common::SocketAddr peer, uint64_t timeout_ms,
                                                        KcpLegEnv env) {
  // A connected socket: the kernel drops datagrams of any other sender.
  boost::system::error_code ec;
  socket->connect(peer.udp(), ec);
  if (ec) {
    KMR_LOG_DEBUG(logger, "UDP connect to {} failed: {}", peer.to_string(), ec.message());
    co_return kmr_common::make_error(ec.message());
  }
  auto punched = co_await rendezvous_link::udp_punch(socket, false, *env.rng, *env.timers, *env.clock);
  if (!punched.ok()) {
    KMR_LOG_DEBUG(logger, "{}", punched.error());
    co_return punched.error_value();
  }
  const auto local_ep = socket->local_endpoint(ec);
  const kmr_common::SocketAddr local =
      ec ? peer.unspecified_of_family() : kmr_common::SocketAddr::from(local_ep);
  auto connected = co_await kcp_sys::KcpStream::connect(socket, timeout_ms, env.kcp_clock);
  if (!connected.ok()) {
    std::string error = std::string(kKcpConnectFailed) + connected.error();
    KMR_LOG_DEBUG(logger, "{}", error);
    co_return kmr_common::make_error(std::move(error));
  }
  kcp_sys::KcpPeerStream p = std::move(connected).value();
  const kcp_sys::ConnId conn = p.stream.conn_id();
  kmr_common::Stream stream = kcp_sys::make_kcp_peer_stream(std::move(p.stream), local, *env.timers);
  co_return KcpLeg{KcpHandle{std::move(p.endpoint), std::move(p.stop), conn}, std::move(stream)};
}

}  // namespace marivolte::client
