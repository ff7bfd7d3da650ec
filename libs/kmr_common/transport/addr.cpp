#include "kmr_common/transport/addr.hpp"
#include "kmr_common/transport/addr_form.hpp"
#include "kmr_common/transport/port_number.hpp"
#include "kmr_common/transport/co_try.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <charconv>
#include <memory>

namespace kmr_common {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

std::optional<int32_t> parse_port(std::string_view s) {
  auto p = parse_port_number(s);
  if (!p || *p == 0) return std::nullopt;
  return static_cast<int32_t>(*p);
}

std::vector<std::string_view> split_all(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at - start));
    if (at == std::string_view::npos) break;
    start = at + sep.size();
  }
  return parts;
}

using ResolveChannel = asio::experimental::concurrent_channel<void(error_code, std::vector<SocketAddr>)>;

asio::awaitable<Result<std::vector<SocketAddr>>> receive_resolved(std::shared_ptr<ResolveChannel> chan) {
  auto [ec, addrs] = co_await chan->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return make_error(ec.message());
  co_return std::move(addrs);
}

// asio runs getaddrinfo on its own thread; we wait on a channel instead of the
// resolver itself, so a time-out returns at once even while getaddrinfo hangs.
asio::awaitable<Result<std::vector<SocketAddr>>> resolve_name(std::string host, uint16_t port, uint64_t timeout_ms,
                                                              Timers& timers) {
  auto ex = co_await asio::this_coro::executor;
  auto chan = std::make_shared<ResolveChannel>(ex, 1);
  auto resolver = std::make_shared<asio::ip::tcp::resolver>(ex);
  resolver->async_resolve(host, std::to_string(port), asio::ip::tcp::resolver::numeric_service,
                          [chan, resolver](error_code ec, asio::ip::tcp::resolver::results_type results) {
                            std::vector<SocketAddr> out;
                            if (!ec)
                              for (const auto& e : results) out.push_back(SocketAddr::from(e.endpoint()));
                            chan->try_send(ec, std::move(out));
                          });
  auto r = co_await timeout(timers, timeout_ms, receive_resolved(chan));
  if (!r.ok()) resolver->cancel();
  co_return r;
}

asio::awaitable<Result<SocketAddr>> connect_peer_addr(std::vector<SocketAddr> addrs) {
  auto ex = co_await asio::this_coro::executor;
  std::string last = "no address";
  for (const auto& a : addrs) {
    asio::ip::tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(a.tcp(), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      last = ec.message();
      continue;
    }
    error_code pe;
    auto peer = s.remote_endpoint(pe);
    if (pe) co_return make_error(pe.message());
    co_return SocketAddr::from(peer);
  }
  co_return make_error(last);
}

asio::awaitable<Result<SocketAddr>> probe_connect(std::string target, Timers& timers) {
  KMR_CO_TRY_ASSIGN(auto addrs, co_await resolve_target(target, 1000, timers));
  co_return co_await connect_peer_addr(std::move(addrs));
}

}  // namespace

std::optional<std::pair<std::string, int32_t>> split_host_port(std::string_view text) {
  if (is_ipv6_form(text)) {
    if (text.empty() || text.front() != '[') return std::nullopt;
    auto parts = split_all(text, "]:");
    if (parts.size() != 2) return std::nullopt;
    auto port = parse_port(parts[1]);
    if (!port) return std::nullopt;
    return std::make_pair(std::string(parts[0]) + "]", *port);
  }
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  auto parts = split_all(text, ":");
  if (parts.size() != 2) return std::nullopt;
  auto port = parse_port(parts[1]);
  if (!port) return std::nullopt;
  return std::make_pair(std::string(parts[0]), *port);
}

std::string ipv4_target_to_dns_name(std::string target, bool keep) {
  if (keep || !is_ipv4_form(target)) return target;
  size_t colon = target.find(':');
  std::string ip = target.substr(0, colon);
  std::string rest = colon == std::string::npos ? std::string() : target.substr(colon);
  return ip + "." + std::string(kWildcardDnsDomain) + rest;
}

asio::awaitable<Result<std::vector<SocketAddr>>> resolve_target(std::string target, uint64_t timeout_ms,
                                                                Timers& timers) {
  if (auto a = SocketAddr::parse(target)) co_return std::vector<SocketAddr>{*a};
  size_t colon = target.rfind(':');
  if (colon == std::string::npos) co_return make_error("invalid socket address");
  auto port = parse_port_number(std::string_view(target).substr(colon + 1));
  if (!port) co_return make_error("invalid port value");
  std::string host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  co_return co_await resolve_name(std::move(host), *port, timeout_ms, timers);
}

asio::awaitable<Result<SocketAddr>> resolve_ipv6_target(SocketAddr v4, uint64_t timeout_ms, Timers& timers) {
  std::string name = v4.ip.to_string() + "." + std::string(kWildcardDnsDomain);
  KMR_CO_TRY_ASSIGN(auto addrs, co_await resolve_name(name, v4.port, timeout_ms, timers));
  if (addrs.empty()) co_return make_error("Failed to get ipv6 from " + std::string(kWildcardDnsDomain));
  co_return addrs.front();
}

asio::awaitable<Result<SocketAddr>> lookup_host(std::string target, uint64_t timeout_ms, Timers& timers) {
  KMR_CO_TRY_ASSIGN(auto addrs, co_await resolve_target(target, timeout_ms, timers));
  if (addrs.empty()) co_return make_error("Failed to look up host for " + target);
  co_return addrs.front();
}

asio::awaitable<Result<SocketAddr>> probe_target_addr(std::string target, Timers& timers) {
  auto r = co_await timeout(timers, 1000, probe_connect(target, timers));
  if (r.ok()) co_return r;
  co_return co_await lookup_host(std::move(target), kResolveTimeoutMs, timers);
}

Status check_proxy_target(std::string_view target) {
  const std::string prefix = "Target parse error: Target address is invalid: ";
  if (SocketAddr::parse(target)) return ok_status();
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || !parse_port_number(target.substr(colon + 1)))
    return make_error(prefix + "invalid address format");
  if (colon > 255) return make_error(prefix + "overlong domain");
  return ok_status();
}

asio::awaitable<std::string> test_if_valid_server(std::string server, bool test_with_proxy,
                                                  std::function<bool()> has_proxy, Timers& timers) {
  std::string normalised;
  if (is_ipv6_form(server) && (server.empty() || server.front() != '['))
    normalised = "[" + server + "]:0";
  else if (server.find(':') == std::string::npos)
    normalised = server + ":0";
  else
    normalised = server;
  if (test_with_proxy && has_proxy && has_proxy()) {
    auto st = check_proxy_target(normalised);
    co_return st.ok() ? std::string() : st.error();
  }
  auto r = co_await resolve_target(normalised, kResolveTimeoutMs, timers);
  co_return r.ok() ? std::string() : r.error();
}

}  // namespace kmr_common
