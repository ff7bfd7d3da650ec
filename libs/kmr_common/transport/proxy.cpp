#include "kmr_common/transport/proxy.hpp"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "kmr_common/config/config.hpp"
#include "kmr_common/config/password_security.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/addr.hpp"
#include "kmr_common/transport/port_number.hpp"
#include "kmr_common/transport/tls.hpp"

namespace kmr_common {

namespace asio = boost::asio;
using asio::ip::tcp;

using proxy_detail::is_err;
using proxy_detail::kTuple;
using proxy_detail::perr;

namespace {

const log::Logger logger{"kmr_common::proxy"};

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An absolute URL with a host, or the error of parse_proxy_url.
struct ParsedUrl {
  std::string scheme;
  std::string host;       // as written, brackets kept for IPv6; lower case for http(s)
  std::string host_port;  // host and written port, the scheme's default port dropped
  std::optional<uint16_t> port;
  bool has_password = false;
  std::string user, password;  // decoded
};

ProxyResult<ParsedUrl> parse_proxy_url(std::string_view text) {
  auto u = boost::urls::parse_absolute_uri(text);
  if (!u) return perr(ProxyError::Kind::UrlParseScheme, u.error().message());
  if (!u->has_authority() || u->encoded_host().empty()) {
    return perr(ProxyError::Kind::UrlBadScheme, std::string(u->buffer()));
  }
  ParsedUrl p;
  p.scheme = lower(std::string(u->scheme()));
  p.host = std::string(u->encoded_host_address());
  if (u->host_type() == boost::urls::host_type::ipv6) p.host = "[" + std::string(u->host_address()) + "]";
  bool special = p.scheme == "http" || p.scheme == "https";
  if (special) p.host = lower(p.host);
  if (u->has_port()) {
    if (u->port().empty()) {
      // "host:" has no port.
    } else {
      auto v = parse_port_number(u->port());
      if (!v) return perr(ProxyError::Kind::UrlParseScheme, "invalid port number");
      p.port = *v;
    }
  }
  // A written default port is dropped, as the URL standard does.
  if (p.port && ((p.scheme == "http" && *p.port == 80) || (p.scheme == "https" && *p.port == 443))) p.port.reset();
  p.host_port = p.port ? p.host + ":" + std::to_string(*p.port) : p.host;
  if (u->has_password()) {
    p.has_password = true;
    p.user = std::string(u->user());
    p.password = std::string(u->password());
  }
  return p;
}

uint16_t default_port(ProxyScheme::Kind k) {
  switch (k) {
    case ProxyScheme::Kind::Socks5:
      return 1080;
    case ProxyScheme::Kind::Http:
      return 80;
    case ProxyScheme::Kind::Https:
      return 443;
  }
  return 1080;
}

// An address is taken as it is; a host name is kept for server_addr, which
// looks it up within the proxy's time-out when connecting.
void set_socks_server(ProxyScheme& s, const std::string& host, uint16_t port) {
  std::string bare = host;
  if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(bare, ec);
  if (!ec) {
    s.server = SocketAddr{ip, port};
    return;
  }
  s.host = bare;
  s.server = SocketAddr{asio::ip::address_v4::any(), port};
}

ProxyResult<ProxyScheme> scheme_from_url(const ParsedUrl& u) {
  ProxyScheme s;
  if (u.scheme == "http" || u.scheme == "https") {
    s.kind = u.scheme == "http" ? ProxyScheme::Kind::Http : ProxyScheme::Kind::Https;
    s.host = u.host_port;
  } else if (u.scheme == "socks5") {
    if (u.host.empty()) return perr(ProxyError::Kind::UrlParseScheme, "empty host");
    s.kind = ProxyScheme::Kind::Socks5;
    set_socks_server(s, u.host, u.port.value_or(1080));
  } else {
    return perr(ProxyError::Kind::UrlBadScheme, u.scheme);
  }
  if (u.has_password) s.set_credentials(u.user, u.password);
  return s;
}

ProxyResult<ParsedUrl> host_url(const ProxyScheme& s) {
  auto r = parse_proxy_url((s.kind == ProxyScheme::Kind::Https ? "https://" : "http://") + s.host);
  if (is_err(r) && std::get<1>(r).kind != ProxyError::Kind::UrlParseScheme) {
    return perr(ProxyError::Kind::UrlParseScheme, std::get<1>(r).detail);
  }
  return r;
}


}  // namespace

std::string ProxyError::text() const {
  switch (kind) {
    case Kind::IoError:
      return "IO Error: " + detail;
    case Kind::TargetParseError:
      return "Target parse error: " + detail;
    case Kind::HttpParseError:
      return "HTTP parse error: " + detail;
    case Kind::MaximumResponseHeaderLengthExceeded:
      return "The maximum response header length is exceeded: " + detail;
    case Kind::EndOfFile:
      return "The end of file is reached";
    case Kind::UrlBadScheme:
      return "The url is error: " + detail;
    case Kind::UrlParseScheme:
      return "The url parse error: " + detail;
    case Kind::NoHttpCode:
      return "No HTTP code was found in the response";
    case Kind::HttpCode200:
      return "The HTTP code is not equal 200: " + detail;
    case Kind::AddressResolutionFailed:
      return "The proxy address resolution failed: " + detail;
    case Kind::NativeTlsError:
      return "The native tls error: " + detail;
  }
  return detail;
}

std::string ProxyError::debug() const {
  static constexpr std::string_view kNames[] = {
      "IoError",       "TargetParseError", "HttpParseError", "MaximumResponseHeaderLengthExceeded",
      "EndOfFile",     "UrlBadScheme",     "UrlParseScheme", "NoHttpCode",
      "HttpCode200",   "AddressResolutionFailed", "NativeTlsError"};
  std::string s(kNames[static_cast<size_t>(kind)]);
  if (kind == Kind::EndOfFile || kind == Kind::NoHttpCode) return s;
  return s + "(" + detail + ")";
}

ProxyResult<Proxy> Proxy::make(std::string_view address, uint64_t timeout_ms) {
  auto u = parse_proxy_url(address);
  if (is_err(u) && std::get<1>(u).kind == ProxyError::Kind::UrlParseScheme) {
    u = parse_proxy_url("socks5://" + std::string(address));
  }
  if (is_err(u)) return std::get<1>(u);
  auto s = scheme_from_url(std::get<0>(u));
  if (is_err(s)) return std::get<1>(s);
  return Proxy{std::move(std::get<0>(s)), timeout_ms};
}

ProxyResult<Proxy> Proxy::from_conf(const config::Socks5Server& conf, std::optional<uint64_t> timeout_ms) {
  auto p = make(conf.proxy, timeout_ms.value_or(kDefaultProxyTimeoutMs));
  if (is_err(p)) return p;
  if (!conf.username.empty() && !conf.password.empty()) {
    std::get<0>(p).scheme.set_credentials(conf.username, conf.password);
  }
  return p;
}

ProxyResult<std::string> Proxy::address_text() const {
  if (scheme.kind == ProxyScheme::Kind::Socks5) {
    if (scheme.host.empty()) return scheme.server.to_string();
    return scheme.host + ":" + std::to_string(scheme.server.port);
  }
  auto u = host_url(scheme);
  if (is_err(u)) return std::get<1>(u);
  const auto& url = std::get<0>(u);
  return url.host + ":" + std::to_string(url.port.value_or(default_port(scheme.kind)));
}

ProxyResult<std::string> Proxy::host_text() const {
  if (scheme.kind == ProxyScheme::Kind::Socks5) return scheme.host.empty() ? scheme.server.ip.to_string() : scheme.host;
  auto u = host_url(scheme);
  if (is_err(u)) return std::get<1>(u);
  std::string h = std::get<0>(u).host;
  if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
  return h;
}

asio::awaitable<ProxyResult<SocketAddr>> Proxy::server_addr(Timers& timers) const {
  KMR_LOG_TRACE(logger, "Resolving socket address");
  if (scheme.kind == ProxyScheme::Kind::Socks5 && scheme.host.empty()) co_return scheme.server;
  auto a = address_text();
  if (is_err(a)) co_return std::get<1>(a);
  const uint64_t limit = scheme.kind == ProxyScheme::Kind::Socks5 ? timeout_ms : kResolveTimeoutMs;
  auto r = co_await resolve_target(std::get<0>(a), limit, timers);
  if (!r.ok()) co_return perr(ProxyError::Kind::IoError, r.error());
  if (r->empty() && scheme.kind == ProxyScheme::Kind::Socks5) co_return perr(ProxyError::Kind::UrlParseScheme, "empty host");
  if (r->empty()) co_return perr(ProxyError::Kind::AddressResolutionFailed, scheme.host);
  co_return r->front();
}

std::string Proxy::connect_request(std::string_view host, uint16_t port) const {
  std::string hp = std::string(host) + ":" + std::to_string(port);
  std::string req = "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n";
  if (scheme.credentials) {
    std::string pair = scheme.credentials->first + ":" + scheme.credentials->second;
    req += "Proxy-Authorization: Basic " +
           config::base64_encode(std::span(reinterpret_cast<const uint8_t*>(pair.data()), pair.size())) + "\r\n";
    sodium_memzero(pair.data(), pair.size());
  }
  req += "\r\n";
  return req;
}

ProxyResult<ProxyTarget> to_proxy_target(std::string_view text) {
  if (auto a = SocketAddr::parse(text)) return ProxyTarget{*a};
  auto bad = [](std::string_view why) {
    return perr(ProxyError::Kind::TargetParseError, "Target address is invalid: " + std::string(why));
  };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("invalid address format");
  auto host = text.substr(0, colon);
  auto ps = text.substr(colon + 1);
  auto port = parse_port_number(ps);
  if (!port) return bad("invalid address format");
  if (host.size() > 255) return bad("overlong domain");
  return ProxyTarget{std::pair{std::string(host), *port}};
}

std::pair<std::string, uint16_t> target_host_port(const ProxyTarget& t) {
  if (auto* a = std::get_if<SocketAddr>(&t.addr)) {
    if (a->is_v6()) return {"[" + a->ip.to_v6().to_string() + "]", a->port};
    return {a->ip.to_string(), a->port};
  }
  return std::get<1>(t.addr);
}

// ---- connecting

namespace {

asio::awaitable<Status> connect_socket(std::shared_ptr<tcp::socket> s, tcp::endpoint ep) {
  auto [ec] = co_await s->async_connect(ep, kTuple);
  if (ec) co_return make_error(ec.message());
  co_return ok_status();
}

}  // namespace

asio::awaitable<Result<tcp::socket>> connect_server(const SocketAddr& bind, const SocketAddr& server,
                                                    uint64_t timeout_ms, Timers& timers) {
  auto ex = co_await asio::this_coro::executor;
  auto sock = new_reuse_socket(ex, bind, true);
  if (!sock.ok()) co_return Error{sock.error_value()};
  auto s = std::make_shared<tcp::socket>(std::move(sock).value());
  auto r = co_await timeout(timers, timeout_ms, connect_socket(s, server.tcp()));
  if (!r.ok()) co_return Error{r.error_value()};
  boost::system::error_code ec;
  s->set_option(tcp::no_delay(true), ec);  // best effort
  co_return std::move(*s);
}

namespace {

Result<SocketAddr> local_of(const tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.local_endpoint(ec);
  if (ec) return make_error(ec.message());
  return SocketAddr::from(ep);
}

struct HttpsAttempt {
  const Proxy* proxy;
  std::string key;
  SocketAddr bind, server;
  ProxyTarget target;
  bool type_cached;
  AcceptInvalid outer_choice;
  Timers* timers;
};

asio::awaitable<Result<std::unique_ptr<ByteStream>>> native_tls_and_connect(const HttpsAttempt& a, tcp::socket s,
                                                                            bool accept) {
  auto ctx = native_tls_connector(accept);
  if (!ctx.ok()) co_return ProxyError{ProxyError::Kind::NativeTlsError, ctx.error()}.to_error();
  auto name = a.proxy->host_text();
  if (is_err(name)) co_return std::get<1>(name).to_error();
  auto tls = co_await TlsByteStream::handshake(*ctx, std::move(s), std::get<0>(name), !accept);
  if (!tls.ok()) co_return ProxyError{ProxyError::Kind::NativeTlsError, tls.error()}.to_error();
  auto tunnel = co_await http_connect(*a.proxy, std::move(tls).value(), a.target);
  if (is_err(tunnel)) co_return std::get<1>(tunnel).to_error();
  upsert_tls_cache(a.key, TlsType::NativeTls, accept);
  co_return std::unique_ptr<ByteStream>(std::move(std::get<0>(tunnel)));
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> https_native(const HttpsAttempt& a, tcp::socket s,
                                                                  bool accept) {
  co_return co_await timeout(*a.timers, a.proxy->timeout_ms, native_tls_and_connect(a, std::move(s), accept));
}

// The time-out stays apart from the ProxyError of the attempt: it ends the sequence.
asio::awaitable<Result<ProxyResult<std::unique_ptr<BufferedByteStream>>>> corels_tls_and_connect(
    const HttpsAttempt& a, tcp::socket s, bool accept, bool* cert_rejected) {
  auto name = a.proxy->host_text();
  if (is_err(name)) co_return std::get<1>(name);
  auto ctx = get_client_config(accept);
  if (!ctx.ok()) co_return perr(ProxyError::Kind::IoError, ctx.error());
  auto tls = co_await TlsByteStream::handshake(*ctx, std::move(s), std::get<0>(name), !accept, cert_rejected);
  if (!tls.ok()) co_return perr(ProxyError::Kind::IoError, tls.error());
  co_return co_await http_connect(*a.proxy, std::move(tls).value(), a.target);
}

asio::awaitable<Result<std::unique_ptr<ByteStream>>> https_corels(const HttpsAttempt& a,
                                                                  std::optional<tcp::socket> conn,
                                                                  AcceptInvalid choice) {
  if (!conn) {
    auto s = co_await connect_server(a.bind, a.server, a.proxy->timeout_ms, *a.timers);
    if (!s.ok()) co_return Error{s.error_value()};
    conn.emplace(std::move(s).value());
  }
  const bool accept = choice == AcceptInvalid::Yes;
  bool cert_rejected = false;
  auto r = co_await timeout(*a.timers, a.proxy->timeout_ms,
                            corels_tls_and_connect(a, std::move(*conn), accept, &cert_rejected));
  if (!r.ok()) co_return Error{r.error_value()};
  auto& inner = r.value();
  if (!is_err(inner)) {
    upsert_tls_cache(a.key, TlsType::Corels, accept);
    co_return std::unique_ptr<ByteStream>(std::move(std::get<0>(inner)));
  }
  const ProxyError e = std::get<1>(inner);
  // Checks go off only for a certificate the verifier refused, never for a
  // refused connection or a proxy that answered badly.
  if (choice == AcceptInvalid::Undecided && cert_rejected) {
    KMR_LOG_WARN(logger, "HTTPS proxy {}: TLS failed ({}), retrying without certificate checks", a.key, e.text());
    co_return co_await https_corels(a, std::nullopt, AcceptInvalid::Yes);
  }
  if (!a.type_cached) {
    KMR_LOG_WARN(logger, "HTTPS proxy {}: TLS failed ({}), retrying with the system TLS stack", a.key, e.text());
    auto s = co_await connect_server(a.bind, a.server, a.proxy->timeout_ms, *a.timers);
    if (!s.ok()) co_return Error{s.error_value()};
    co_return co_await https_native(a, std::move(s).value(), a.outer_choice == AcceptInvalid::Yes);
  }
  KMR_LOG_ERROR(logger, "Failed to connect to the HTTPS proxy {}: {}", a.key, e.debug());
  co_return e.to_error();
}

asio::awaitable<Result<Tunnel>> http_tunnel(const Proxy& p, tcp::socket s, const ProxyTarget& t) {
  auto r = co_await http_connect(p, std::make_unique<TcpByteStream>(std::move(s)), t);
  if (is_err(r)) co_return std::get<1>(r).to_error();
  co_return Tunnel{std::move(std::get<0>(r)), {}};
}

asio::awaitable<Result<Tunnel>> socks5_tunnel(tcp::socket s, const Credentials& c, const ProxyTarget& t) {
  if (auto st = co_await socks5_connect(s, c, t); !st.ok()) co_return Error{st.error_value()};
  co_return Tunnel{std::make_unique<TcpByteStream>(std::move(s)), {}};
}

}  // namespace

asio::awaitable<Result<Tunnel>> proxy_tunnel(Proxy proxy, std::string_view target_text,
                                             std::optional<SocketAddr> local, Timers& timers) {
  KMR_LOG_TRACE(logger, "Connect to proxy server");
  auto server = co_await proxy.server_addr(timers);
  if (is_err(server)) co_return std::get<1>(server).to_error();
  const SocketAddr server_addr = std::get<0>(server);
  auto target = to_proxy_target(target_text);
  if (is_err(target)) co_return std::get<1>(target).to_error();
  const SocketAddr bind = local ? *local : server_addr.unspecified_of_family();
  auto sock = co_await connect_server(bind, server_addr, proxy.timeout_ms, timers);
  if (!sock.ok()) co_return Error{sock.error_value()};
  auto local_addr = local_of(*sock);
  if (!local_addr.ok()) co_return Error{local_addr.error_value()};
  const auto& tgt = std::get<0>(target);

  switch (proxy.scheme.kind) {
    case ProxyScheme::Kind::Http: {
      KMR_LOG_TRACE(logger, "Connect to remote http proxy server: {}", server_addr.to_string());
      auto r = co_await timeout(timers, proxy.timeout_ms, http_tunnel(proxy, std::move(sock).value(), tgt));
      if (!r.ok()) co_return r;
      r->local_addr = *local_addr;
      co_return r;
    }
    case ProxyScheme::Kind::Https: {
      KMR_LOG_TRACE(logger, "Connect to remote https proxy server: {}", server_addr.to_string());
      auto addr = proxy.address_text();
      if (is_err(addr)) co_return std::get<1>(addr).to_error();
      std::string key = "https://" + std::get<0>(addr);
      auto cached = get_cached_tls_type(key);
      auto choice = get_cached_tls_accept_invalid(key);
      HttpsAttempt a{&proxy, key, bind, server_addr, tgt, cached.has_value(), choice, &timers};
      Result<std::unique_ptr<ByteStream>> r = make_error("");
      if (cached == TlsType::Plain) {
        co_return make_error("Unreachable, TlsType::Plain in HTTPS proxy");
      } else if (cached == TlsType::NativeTls) {
        r = co_await https_native(a, std::move(sock).value(), choice == AcceptInvalid::Yes);
      } else {
        r = co_await https_corels(a, std::move(sock).value(), choice);
      }
      if (!r.ok()) co_return Error{r.error_value()};
      co_return Tunnel{std::move(r).value(), *local_addr};
    }
    case ProxyScheme::Kind::Socks5: {
      KMR_LOG_TRACE(logger, "Connect to remote socket5 proxy server: {}", server_addr.to_string());
      auto r = co_await timeout(timers, proxy.timeout_ms,
                                socks5_tunnel(std::move(sock).value(), proxy.scheme.credentials, tgt));
      if (!r.ok()) co_return r;
      r->local_addr = *local_addr;
      co_return r;
    }
  }
  co_return make_error("unknown proxy kind");
}

asio::awaitable<Result<FramedStream>> proxy_connect(Proxy proxy, std::string_view target,
                                                    std::optional<SocketAddr> local, Timers& timers) {
  auto t = co_await proxy_tunnel(std::move(proxy), target, local, timers);
  if (!t.ok()) co_return Error{t.error_value()};
  co_return FramedStream::from_stream(std::move(t->stream), t->local_addr, timers);
}

std::optional<config::Socks5Server> current_proxy_settings() {
  if (!config::Config::has_proxy()) return std::nullopt;
  return config::Config::get_socks();
}

asio::awaitable<Result<FramedStream>> connect_tcp_with_local(std::string target, std::optional<SocketAddr> local,
                                                             uint64_t timeout_ms, Timers& timers) {
  if (auto conf = current_proxy_settings()) {
    auto p = Proxy::from_conf(*conf, timeout_ms);
    if (is_err(p)) co_return std::get<1>(p).to_error();
    co_return co_await proxy_connect(std::move(std::get<0>(p)), target, local, timers);
  }
  co_return co_await FramedStream::connect(std::move(target), local, timeout_ms, timers);
}

asio::awaitable<Result<FramedStream>> connect_tcp_with_local(SocketAddr target, std::optional<SocketAddr> local,
                                                             uint64_t timeout_ms, Timers& timers) {
  if (auto conf = current_proxy_settings()) {
    auto p = Proxy::from_conf(*conf, timeout_ms);
    if (is_err(p)) co_return std::get<1>(p).to_error();
    co_return co_await proxy_connect(std::move(std::get<0>(p)), target.to_string(), local, timers);
  }
  if (local && local->is_v6() && target.is_v4()) {
    auto v6 = co_await resolve_ipv6_target(target, kResolveTimeoutMs, timers);
    if (!v6.ok()) co_return Error{v6.error_value()};
    target = *v6;
  }
  co_return co_await FramedStream::connect(target.to_string(), local, timeout_ms, timers);
}

}  // namespace kmr_common
