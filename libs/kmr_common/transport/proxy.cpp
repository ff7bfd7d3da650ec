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
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/addr.hpp"
#include "kmr_common/transport/tls.hpp"

namespace kmr_common {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

const log::Logger logger{"kmr_common::proxy"};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

ProxyError perr(ProxyError::Kind k, std::string d = {}) { return ProxyError{k, std::move(d)}; }

template <class T>
bool is_err(const ProxyResult<T>& r) {
  return r.index() == 1;
}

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
      uint32_t v = 0;
      auto ps = u->port();
      auto [ptr, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), v);
      if (ec != std::errc{} || ptr != ps.data() + ps.size() || v > 65535) {
        return perr(ProxyError::Kind::UrlParseScheme, "invalid port number");
      }
      p.port = static_cast<uint16_t>(v);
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

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 0;
    if (n == 0 || i + n >= s.size()) return false;
    uint32_t cp = c & (0x7Fu >> (n + 1));
    for (size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

std::string base64(std::string_view in) {
  std::string out(sodium_base64_encoded_len(in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

bool is_token_char(char c) {
  static constexpr std::string_view kSeps = "()<>@,;:\\\"/[]?={} \t";
  auto u = static_cast<unsigned char>(c);
  return u > 32 && u < 127 && kSeps.find(c) == std::string_view::npos;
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
    req += "Proxy-Authorization: Basic " + base64(pair) + "\r\n";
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
  uint32_t port = 0;
  auto [ptr, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (ps.empty() || ec != std::errc{} || ptr != ps.data() + ps.size() || port > 65535) {
    return bad("invalid address format");
  }
  if (host.size() > 255) return bad("overlong domain");
  return ProxyTarget{std::pair{std::string(host), static_cast<uint16_t>(port)}};
}

std::pair<std::string, uint16_t> target_host_port(const ProxyTarget& t) {
  if (auto* a = std::get_if<SocketAddr>(&t.addr)) {
    if (a->is_v6()) return {"[" + a->ip.to_v6().to_string() + "]", a->port};
    return {a->ip.to_string(), a->port};
  }
  return std::get<1>(t.addr);
}

// ---- buffered stream and the response head

asio::awaitable<std::tuple<boost::system::error_code, size_t>> BufferedByteStream::read_some(std::span<uint8_t> into) {
  if (pos_ < buf_.size()) {
    size_t n = std::min(into.size(), buf_.size() - pos_);
    std::copy_n(buf_.begin() + static_cast<ptrdiff_t>(pos_), n, into.begin());
    pos_ += n;
    if (pos_ == buf_.size()) {
      buf_.clear();
      buf_.shrink_to_fit();
      pos_ = 0;
    }
    co_return std::tuple{boost::system::error_code{}, n};
  }
  co_return co_await inner_->read_some(into);
}

asio::awaitable<boost::system::error_code> BufferedByteStream::write_all(std::span<const uint8_t> a,
                                                                         std::span<const uint8_t> b) {
  co_return co_await inner_->write_all(a, b);
}

asio::awaitable<ProxyResult<std::string>> BufferedByteStream::read_head() {
  std::string head;
  size_t line_start = 0;
  std::vector<uint8_t> chunk(8192);
  for (;;) {
    // Take buffered bytes up to and including the next LF.
    while (pos_ < buf_.size()) {
      auto begin = buf_.begin() + static_cast<ptrdiff_t>(pos_);
      auto lf = std::find(begin, buf_.end(), uint8_t{'\n'});
      bool complete = lf != buf_.end();
      auto end = complete ? lf + 1 : buf_.end();
      // A line without LF is capped: one byte past the limit is enough to refuse it.
      size_t room = kMaxResponseHeaderLength + 1 - head.size();
      size_t take = std::min(static_cast<size_t>(end - begin), room);
      head.append(begin, begin + static_cast<ptrdiff_t>(take));
      pos_ += take;
      if (head.size() > kMaxResponseHeaderLength && (!complete || take < static_cast<size_t>(end - begin))) {
        co_return perr(ProxyError::Kind::MaximumResponseHeaderLengthExceeded, std::to_string(head.size()));
      }
      if (!complete) break;
      if (!valid_utf8(std::string_view(head).substr(line_start))) {
        co_return perr(ProxyError::Kind::IoError, "stream did not contain valid UTF-8");
      }
      line_start = head.size();
      if (head.size() > kMaxResponseHeaderLength) {
        co_return perr(ProxyError::Kind::MaximumResponseHeaderLengthExceeded, std::to_string(head.size()));
      }
      if (head.size() >= 4 && head.ends_with("\r\n\r\n")) co_return head;
    }
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    auto [ec, n] = co_await inner_->read_some(chunk);
    if (ec == asio::error::eof || (!ec && n == 0)) co_return perr(ProxyError::Kind::EndOfFile);
    if (ec) co_return perr(ProxyError::Kind::IoError, ec.message());
    buf_.insert(buf_.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
  }
}

ProxyResult<uint16_t> parse_connect_response(std::string_view head) {
  auto fail = [](std::string_view why) { return perr(ProxyError::Kind::HttpParseError, std::string(why)); };
  // Empty lines before the status line are skipped.
  while (head.starts_with("\r\n") || head.starts_with("\n")) head.remove_prefix(head[0] == '\r' ? 2 : 1);
  if (head.empty()) return perr(ProxyError::Kind::NoHttpCode);
  auto next_line = [&head](std::string_view& line) {
    auto lf = head.find('\n');
    if (lf == std::string_view::npos) return false;
    line = head.substr(0, lf);
    head.remove_prefix(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return true;
  };
  std::string_view status;
  if (!next_line(status)) return perr(ProxyError::Kind::NoHttpCode);
  if (status.size() < 12 || !(status.starts_with("HTTP/1.0 ") || status.starts_with("HTTP/1.1 "))) {
    return fail("invalid HTTP version");
  }
  auto code_text = status.substr(9, 3);
  if (!std::all_of(code_text.begin(), code_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (status.size() > 12 && status[12] != ' ')) {
    return fail("invalid response status");
  }
  uint16_t code = static_cast<uint16_t>((code_text[0] - '0') * 100 + (code_text[1] - '0') * 10 + (code_text[2] - '0'));
  size_t headers = 0;
  std::string_view line;
  for (;;) {
    if (!next_line(line)) return perr(ProxyError::Kind::NoHttpCode);
    if (line.empty()) break;
    if (++headers > kMaxResponseHeaders) return fail("too many headers");
    auto colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(line.begin(), line.begin() + static_cast<ptrdiff_t>(colon), is_token_char)) {
      return fail("invalid header name");
    }
  }
  return code;
}

asio::awaitable<ProxyResult<std::unique_ptr<BufferedByteStream>>> http_connect(const Proxy& proxy,
                                                                                std::unique_ptr<ByteStream> transport,
                                                                                const ProxyTarget& target) {
  auto buffered = std::make_unique<BufferedByteStream>(std::move(transport));
  auto [host, port] = target_host_port(target);
  std::string req = proxy.connect_request(host, port);
  auto wec = co_await buffered->write_all(
      std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()), std::span<const uint8_t>());
  sodium_memzero(req.data(), req.size());
  if (wec) co_return perr(ProxyError::Kind::IoError, wec.message());
  auto head = co_await buffered->read_head();
  if (is_err(head)) co_return std::get<1>(head);
  auto code = parse_connect_response(std::get<0>(head));
  if (is_err(code)) co_return std::get<1>(code);
  if (std::get<0>(code) != 200) co_return perr(ProxyError::Kind::HttpCode200, std::to_string(std::get<0>(code)));
  co_return buffered;
}

// ---- SOCKS5

namespace {

constexpr std::string_view kSocksReplies[] = {
    "succeeded",           "general SOCKS server failure", "connection not allowed by ruleset",
    "network unreachable", "host unreachable",             "connection refused",
    "TTL expired",         "command not supported",        "address type not supported"};

}  // namespace

asio::awaitable<Status> socks5_connect(tcp::socket& s, const Credentials& credentials, const ProxyTarget& target) {
  auto write = [&s](std::vector<uint8_t> bytes) -> asio::awaitable<Status> {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), kTuple);
    sodium_memzero(bytes.data(), bytes.size());
    (void)n;
    if (ec) co_return make_error(ec.message());
    co_return ok_status();
  };
  auto read = [&s](size_t n) -> asio::awaitable<Result<std::vector<uint8_t>>> {
    std::vector<uint8_t> b(n);
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(b), kTuple);
    (void)got;
    if (ec == asio::error::eof) co_return make_error("SOCKS5 proxy closed the connection");
    if (ec) co_return make_error(ec.message());
    co_return b;
  };
  const uint8_t method = credentials ? 0x02 : 0x00;
  std::vector<uint8_t> greeting(3);
  greeting[0] = 0x05;
  greeting[1] = 0x01;
  greeting[2] = method;
  if (auto st = co_await write(std::move(greeting)); !st.ok()) co_return st;
  auto hello = co_await read(2);
  if (!hello.ok()) co_return Error{hello.error_value()};
  if ((*hello)[0] != 0x05) co_return make_error("SOCKS5 proxy answered with an unknown version");
  if ((*hello)[1] != method) co_return make_error("SOCKS5 proxy accepted none of the offered authentication methods");
  if (credentials) {
    const auto& [user, pass] = *credentials;
    if (user.size() > 255 || pass.size() > 255) co_return make_error("SOCKS5 user name or password is too long");
    std::vector<uint8_t> auth(1, 0x01);
    auth.push_back(static_cast<uint8_t>(user.size()));
    auth.insert(auth.end(), user.begin(), user.end());
    auth.push_back(static_cast<uint8_t>(pass.size()));
    auth.insert(auth.end(), pass.begin(), pass.end());
    if (auto st = co_await write(std::move(auth)); !st.ok()) co_return st;
    auto ans = co_await read(2);
    if (!ans.ok()) co_return Error{ans.error_value()};
    if ((*ans)[1] != 0x00) co_return make_error("SOCKS5 proxy refused the user name and password");
  }
  std::vector<uint8_t> req(3, 0);
  req[0] = 0x05;
  req[1] = 0x01;
  uint16_t port = 0;
  if (const auto* a = std::get_if<SocketAddr>(&target.addr)) {
    if (a->is_v4()) {
      req.push_back(0x01);
      auto b = a->ip.to_v4().to_bytes();
      req.insert(req.end(), b.begin(), b.end());
    } else {
      req.push_back(0x04);
      auto b = a->ip.to_v6().to_bytes();
      req.insert(req.end(), b.begin(), b.end());
    }
    port = a->port;
  } else {
    const auto& [host, p] = std::get<1>(target.addr);
    if (host.size() > 255) co_return make_error("Target address is invalid: overlong domain");
    req.push_back(0x03);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
    port = p;
  }
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xFF));
  if (auto st = co_await write(std::move(req)); !st.ok()) co_return st;
  auto rep = co_await read(4);
  if (!rep.ok()) co_return Error{rep.error_value()};
  uint8_t code = (*rep)[1];
  if (code != 0x00) {
    co_return make_error("SOCKS5 proxy failed the request: " +
                         (code < std::size(kSocksReplies) ? std::string(kSocksReplies[code]) : "reply " + std::to_string(code)));
  }
  size_t rest = 0;
  switch ((*rep)[3]) {
    case 0x01:
      rest = 4 + 2;
      break;
    case 0x04:
      rest = 16 + 2;
      break;
    case 0x03: {
      auto len = co_await read(1);
      if (!len.ok()) co_return Error{len.error_value()};
      rest = (*len)[0] + 2u;
      break;
    }
    default:
      co_return make_error("SOCKS5 proxy answered with an unknown address type");
  }
  auto bound = co_await read(rest);
  if (!bound.ok()) co_return Error{bound.error_value()};
  co_return ok_status();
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
