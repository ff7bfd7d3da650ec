#include "rendezvous_link/low_ttl.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <cstring>
#include <string>

#include "kmr_common/transport/co_try.hpp"

namespace marivolte::rendezvous_link {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using kmr_common::make_error;
using kmr_common::Result;
using kmr_common::SocketAddr;
using kmr_common::Status;

Status errno_error(const char* what) { return make_error(std::string(what) + ": " + std::strerror(errno)); }

// The TTL (IPv4) or hop limit (IPv6) option of a socket of family `v6`.
int ttl_level(bool v6) { return v6 ? IPPROTO_IPV6 : IPPROTO_IP; }
int ttl_name(bool v6) { return v6 ? IPV6_UNICAST_HOPS : IP_TTL; }
int min_ttl_name(bool v6) { return v6 ? IPV6_MINHOPCOUNT : IP_MINTTL; }

Status set_int(int fd, int level, int name, int value, const char* what) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0) return errno_error(what);
  return kmr_common::ok_status();
}

}  // namespace

Status send_with_ttl(udp::socket& s, std::span<const uint8_t> data, const std::optional<udp::endpoint>& to, int ttl) {
  boost::system::error_code ec;
  const bool v6 = s.local_endpoint(ec).address().is_v6();
  if (ec) return make_error(ec.message());
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  if (to) {
    msg.msg_name = const_cast<sockaddr*>(to->data());
    msg.msg_namelen = static_cast<socklen_t>(to->size());
  }
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = ttl_level(v6);
  c->cmsg_type = v6 ? IPV6_HOPLIMIT : IP_TTL;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &ttl, sizeof ttl);
  if (::sendmsg(s.native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return errno_error("sendmsg");
  return kmr_common::ok_status();
}

Result<tcp::socket> start_low_ttl_connect(const asio::any_io_executor& ex, const SocketAddr& peer,
                                          const SocketAddr& local) {
  KMR_TRY_ASSIGN(tcp::socket s, kmr_common::new_reuse_socket(ex, local, true));
  const bool v6 = local.is_v6();
  const int fd = s.native_handle();
  boost::system::error_code ec;
  s.non_blocking(true, ec);
  if (ec) return make_error(ec.message());
  KMR_TRY(set_int(fd, ttl_level(v6), min_ttl_name(v6), kPunchOpenTtl, "minimum TTL"));
  KMR_TRY(set_int(fd, ttl_level(v6), ttl_name(v6), kPunchOpenTtl, "TTL"));
  const tcp::endpoint to = peer.tcp();
  // The SYN leaves within the call; asio's own connect would only start later.
  if (::connect(fd, to.data(), static_cast<socklen_t>(to.size())) != 0 && errno != EINPROGRESS) {
    return make_error(std::string("connect: ") + std::strerror(errno));
  }
  KMR_TRY(set_int(fd, ttl_level(v6), ttl_name(v6), -1, "TTL"));
  return s;
}

asio::awaitable<Result<kmr_common::FramedStream>> finish_low_ttl_connect(tcp::socket s, uint64_t timeout_ms,
                                                                         kmr_common::Timers& timers) {
  auto connected = [&]() -> asio::awaitable<Status> {
    auto [ec] = co_await s.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return make_error(ec.message());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) co_return errno_error("SO_ERROR");
    if (err != 0) co_return make_error(std::strerror(err));
    co_return kmr_common::ok_status();
  };
  KMR_CO_TRY(co_await kmr_common::timeout(timers, timeout_ms, connected()));
  boost::system::error_code ec;
  const bool v6 = s.local_endpoint(ec).address().is_v6();
  KMR_CO_TRY(set_int(s.native_handle(), ttl_level(v6), min_ttl_name(v6), 0, "minimum TTL"));
  s.set_option(tcp::no_delay(true), ec);
  co_return kmr_common::FramedStream::from_socket(std::move(s), timers);
}

}  // namespace marivolte::rendezvous_link
