#include "kmr_common/transport/udp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/addr.hpp"
#include "kmr_common/transport/close_on_exec.hpp"
#include "kmr_common/transport/co_try.hpp"

namespace kmr_common {

namespace asio = boost::asio;
using asio::ip::udp;
using boost::system::error_code;

namespace {

const log::Logger logger{"kmr_common::udp"};

// The largest UDP payload.
constexpr size_t kRecvBufferSize = 65536;

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

}  // namespace

Result<udp::socket> new_udp_socket(const asio::any_io_executor& ex, const SocketAddr& addr, bool reuse,
                                   size_t recv_buffer_size) {
  udp::socket s(ex);
  error_code ec;
  s.open(addr.is_v6() ? udp::v6() : udp::v4(), ec);
  if (!ec) close_on_exec(s.native_handle());
  if (ec) return make_error(ec.message());
  error_code ignored;
  if (reuse) {
    s.set_option(ReusePort(true), ignored);
    s.set_option(asio::socket_base::reuse_address(true), ignored);
  }
  s.non_blocking(true, ec);
  if (ec) return make_error(ec.message());
  if (recv_buffer_size != 0)
    s.set_option(asio::socket_base::receive_buffer_size(static_cast<int>(std::min<size_t>(recv_buffer_size, INT32_MAX))),
                 ignored);
  if (logger.enabled(log::Level::debug)) {
    asio::socket_base::receive_buffer_size size;
    error_code rec;
    s.get_option(size, rec);
    KMR_LOG_DEBUG(logger, "Receive buf size of udp {}: {}", addr.to_string(),
                  rec ? rec.message() : std::to_string(size.value()));
  }
  if (addr.is_v6() && addr.ip.to_v6().is_unspecified() && addr.port != 0)
    s.set_option(asio::ip::v6_only(false), ignored);
  s.bind(addr.udp(), ec);
  if (ec) return make_error(ec.message());
  return s;
}

FramedSocket::FramedSocket(udp::socket s) : socket_(std::move(s)), recv_buf_(kRecvBufferSize) {}

asio::awaitable<Result<FramedSocket>> FramedSocket::bind(std::string addr, bool reuse, size_t recv_buffer_size,
                                                         Timers& timers) {
  auto ex = co_await asio::this_coro::executor;
  auto addrs = co_await resolve_target(addr, kResolveTimeoutMs, timers);
  if (!addrs.ok() || addrs->empty()) co_return make_error("could not resolve to any address");
  KMR_CO_TRY_ASSIGN(udp::socket s, new_udp_socket(ex, addrs->front(), reuse, recv_buffer_size));
  co_return FramedSocket(std::move(s));
}

asio::awaitable<Status> FramedSocket::send(std::span<const uint8_t> datagram, SocketAddr to) {
  auto [ec, n] = co_await socket_.async_send_to(asio::buffer(datagram.data(), datagram.size()), to.udp(),
                                                asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) co_return make_error(ec.message());
  co_return ok_status();
}

asio::awaitable<Result<std::pair<Bytes, SocketAddr>>> FramedSocket::next() {
  udp::endpoint from;
  auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(recv_buf_), from, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return make_error(ec.message());
  co_return std::make_pair(Bytes(recv_buf_.data(), n), SocketAddr::from(from));
}

Result<SocketAddr> FramedSocket::local_addr() const {
  error_code ec;
  auto e = socket_.local_endpoint(ec);
  if (ec) return make_error(ec.message());
  return SocketAddr::from(e);
}

}  // namespace kmr_common
