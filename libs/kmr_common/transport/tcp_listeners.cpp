#include "kmr_common/transport/tcp_listeners.hpp"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/socket.h>

#include "kmr_common/transport/addr.hpp"
#include "kmr_common/transport/close_on_exec.hpp"
#include "kmr_common/transport/co_try.hpp"

namespace kmr_common {

namespace asio = boost::asio;
using boost::system::error_code;
using asio::ip::tcp;

namespace {

constexpr int kBacklog = 128;
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

Result<tcp::acceptor> listen_on(const asio::any_io_executor& ex, const SocketAddr& addr, bool reuse) {
  KMR_TRY_ASSIGN(tcp::socket s, new_reuse_socket(ex, addr, reuse));
  error_code ec;
  tcp::acceptor a(ex);
  auto proto = addr.is_v6() ? tcp::v6() : tcp::v4();
  a.assign(proto, s.release(ec), ec);
  if (ec) return make_error(ec.message());
  a.listen(kBacklog, ec);
  if (ec) return make_error(ec.message());
  return a;
}

}  // namespace

Result<tcp::socket> new_reuse_socket(const asio::any_io_executor& ex, const SocketAddr& addr, bool reuse) {
  tcp::socket s(ex);
  error_code ec;
  s.open(addr.is_v6() ? tcp::v6() : tcp::v4(), ec);
  if (ec) return make_error(ec.message());
  close_on_exec(s.native_handle());
  if (reuse) {
    error_code ignored;
    s.set_option(ReusePort(true), ignored);
    s.set_option(asio::socket_base::reuse_address(true), ignored);
  }
  s.non_blocking(true, ec);
  if (ec) return make_error(ec.message());
  s.bind(addr.tcp(), ec);
  if (ec) return make_error(ec.message());
  return s;
}

asio::awaitable<Result<tcp::acceptor>> new_listener(std::string addr, bool reuse, Timers& timers) {
  auto ex = co_await asio::this_coro::executor;
  KMR_CO_TRY_ASSIGN(auto addrs, co_await resolve_target(addr, kResolveTimeoutMs, timers));
  if (addrs.empty()) co_return make_error("could not resolve to any address");
  if (reuse) co_return listen_on(ex, addrs.front(), true);
  std::string last;
  for (const auto& a : addrs) {
    // As asio's own acceptor does: SO_REUSEADDR only, so restarts can rebind at once.
    tcp::acceptor acc(ex);
    error_code ec;
    acc.open(a.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec) close_on_exec(acc.native_handle());
    if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(a.tcp(), ec);
    if (!ec) acc.listen(kBacklog, ec);
    if (!ec) co_return std::move(acc);
    last = ec.message();
  }
  co_return make_error(last);
}

Result<tcp::acceptor> new_dual_stack_listener(const asio::any_io_executor& ex, uint16_t port) {
  tcp::acceptor acc(ex);
  error_code ec;
  acc.open(tcp::v6(), ec);
  if (!ec) {
    close_on_exec(acc.native_handle());
    error_code ignored;
    acc.set_option(ReusePort(true), ignored);
    acc.set_option(asio::socket_base::reuse_address(true), ignored);
    acc.set_option(asio::ip::v6_only(false), ignored);
    acc.bind(tcp::endpoint(asio::ip::address_v6::any(), port), ec);
  }
  if (!ec) acc.listen(kBacklog, ec);
  if (!ec) return acc;
  acc.close(ec);
  return listen_on(ex, SocketAddr{asio::ip::address_v4::any(), port}, true);
}

}  // namespace kmr_common
