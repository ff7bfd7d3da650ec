#include "kmr_common/transport/ws_stream.hpp"

#include "kmr_common/transport/port_number.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <variant>

#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/addr.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/proxy.hpp"
#include "kmr_common/transport/tls.hpp"

namespace kmr_common {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

namespace {

const log::Logger logger{"kmr_common::websocket"};

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

template <class Next>
class BeastConnection final : public WsConnection {
 public:
  BeastConnection(std::vector<TlsContext> keep, Next next) : keep_(std::move(keep)), ws_(std::move(next)) {}
  websocket::stream<Next>& ws() { return ws_; }

  asio::awaitable<boost::system::error_code> write_binary(std::span<const uint8_t> payload) override {
    ws_.binary(true);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(payload.data(), payload.size()), kTuple);
    (void)n;
    co_return ec;
  }

  asio::awaitable<Message> read() override {
    boost::beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, kTuple);
    (void)n;
    Message m;
    m.ec = ec;
    if (ec) co_return m;
    m.text = ws_.got_text();
    auto data = buf.data();
    const auto* p = static_cast<const uint8_t*>(data.data());
    m.payload.assign(p, p + data.size());
    co_return m;
  }

  void set_read_limit(size_t limit) override { ws_.read_message_max(limit); }

  void close() override {
    boost::system::error_code ec;
    boost::beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  std::vector<TlsContext> keep_;  // contexts of the TLS sessions underneath
  websocket::stream<Next> ws_;
};

struct Connected {
  std::unique_ptr<WsConnection> conn;
  SocketAddr local;
};

// Why an attempt failed, and whether the fallbacks may run.
struct AttemptError {
  std::string text;
  bool fatal = false;          // no other attempt (URL, proxy, time-out)
  bool cert_rejected = false;  // the certificate check refused the server
  int http_status = 0;         // the server answered the upgrade with this status
};

using Attempt = std::variant<Connected, AttemptError>;

struct WsUrl {
  bool secure = false;
  std::string host;         // brackets kept for IPv6
  std::string bare_host;    // without brackets, for the TLS server name
  uint16_t port = 0;
  std::string host_header;  // host, and the port when written
  std::string target;       // path and query
};

Result<WsUrl> parse_ws_url(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return make_error("URL error: " + u.error().message());
  WsUrl w;
  if (u->scheme() == "wss") {
    w.secure = true;
  } else if (u->scheme() != "ws") {
    return make_error("URL error: URL scheme not supported");
  }
  if (u->encoded_host().empty()) return make_error("Invalid WebSocket URL: no host");
  w.bare_host = std::string(u->host_address());
  w.host = u->host_type() == boost::urls::host_type::ipv6 ? "[" + w.bare_host + "]" : w.bare_host;
  w.port = w.secure ? 443 : 80;
  w.host_header = w.host;
  if (u->has_port() && !u->port().empty()) {
    auto v = parse_port_number(u->port());
    if (!v || *v == 0) return make_error("URL error: invalid port number");
    w.port = *v;
    w.host_header += ":" + std::to_string(*v);
  }
  w.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) w.target += "?" + std::string(u->encoded_query());
  return w;
}

struct TlsChoiceOfAttempt {
  TlsType type;
  bool accept_invalid;
};

Result<TlsContext> connector_for(TlsChoiceOfAttempt t) {
  if (t.type == TlsType::NativeTls) return native_tls_connector(t.accept_invalid);
  auto c = get_client_config(t.accept_invalid);
  if (c.ok()) return c;
  KMR_LOG_WARN(logger, "Failed to get client config: {}, fallback to default connector", c.error());
  return verified_client_config();
}

template <class Next>
asio::awaitable<Attempt> upgrade(std::vector<TlsContext> keep, Next next, const WsUrl& u, SocketAddr local) {
  auto conn = std::make_unique<BeastConnection<Next>>(std::move(keep), std::move(next));
  websocket::response_type res;
  auto [ec] = co_await conn->ws().async_handshake(res, u.host_header, u.target, kTuple);
  if (ec) {
    AttemptError e;
    if (ec == websocket::error::upgrade_declined) {
      e.http_status = static_cast<int>(res.result_int());
      e.text = "HTTP error: " + std::to_string(e.http_status) + " " + std::string(res.reason());
    } else {
      e.text = ec.message();
    }
    co_return e;
  }
  co_return Connected{std::move(conn), local};
}

// TLS to the WebSocket server over `next`, then the upgrade.
template <class Next>
asio::awaitable<Attempt> secure_upgrade(std::vector<TlsContext> keep, Next next, const WsUrl& u, SocketAddr local,
                                        TlsChoiceOfAttempt choice) {
  auto ctx = connector_for(choice);
  if (!ctx.ok()) co_return AttemptError{ctx.error(), choice.type == TlsType::NativeTls};
  ssl::stream<Next> tls(std::move(next), **ctx);
  boost::system::error_code ec;
  (void)asio::ip::make_address(u.bare_host, ec);
  if (ec) SSL_set_tlsext_host_name(tls.native_handle(), u.bare_host.c_str());
  if (!choice.accept_invalid) {
    auto checked = check_server_name(tls.native_handle(), u.bare_host);
    if (!checked.ok()) co_return AttemptError{checked.error(), true};
  }
  auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) {
    AttemptError e{hec.message()};
    long v = SSL_get_verify_result(tls.native_handle());
    if (v != X509_V_OK) {
      e.cert_rejected = true;
      e.text += std::string(" (") + X509_verify_cert_error_string(v) + ")";
    }
    co_return e;
  }
  keep.push_back(*ctx);
  co_return co_await upgrade(std::move(keep), std::move(tls), u, local);
}

template <class Next>
asio::awaitable<Attempt> over(std::vector<TlsContext> keep, Next next, const WsUrl& u, SocketAddr local,
                              TlsChoiceOfAttempt choice) {
  if (u.secure) co_return co_await secure_upgrade(std::move(keep), std::move(next), u, local, choice);
  co_return co_await upgrade(std::move(keep), std::move(next), u, local);
}

asio::awaitable<Attempt> direct_attempt(const WsUrl& u, TlsChoiceOfAttempt choice, Timers& timers) {
  auto addrs = co_await resolve_target(u.host + ":" + std::to_string(u.port), kResolveTimeoutMs, timers);
  if (!addrs.ok()) co_return AttemptError{addrs.error()};
  auto ex = co_await asio::this_coro::executor;
  std::string last = "no address";
  for (const auto& a : *addrs) {
    tcp::socket s(ex);
    auto [ec] = co_await s.async_connect(a.tcp(), kTuple);
    if (ec) {
      last = ec.message();
      continue;
    }
    boost::system::error_code lec;
    auto local = s.local_endpoint(lec);
    if (lec) co_return AttemptError{lec.message(), true};
    co_return co_await over(std::vector<TlsContext>(), std::move(s), u, SocketAddr::from(local), choice);
  }
  co_return AttemptError{"Failed to connect to " + u.host + ":" + std::to_string(u.port) + ": " + last};
}

asio::awaitable<Attempt> proxied_attempt(const WsUrl& u, const config::Socks5Server& conf,
                                         std::optional<SocketAddr> local, uint64_t timeout_ms,
                                         TlsChoiceOfAttempt choice, Timers& timers) {
  auto p = Proxy::from_conf(conf, timeout_ms);
  if (p.index() == 1) co_return AttemptError{std::get<1>(p).text(), true};
  auto t = co_await proxy_tunnel(std::move(std::get<0>(p)), u.host + ":" + std::to_string(u.port), local, timers);
  if (!t.ok()) co_return AttemptError{t.error(), true};
  std::unique_ptr<ByteStream> stream = std::move(t->stream);
  if (auto* b = dynamic_cast<BufferedByteStream*>(stream.get())) {
    stream = std::move(*b).release_if_drained();
    if (!stream) co_return AttemptError{"the proxy sent data ahead of the WebSocket handshake", true};
  }
  if (auto* tcp_stream = dynamic_cast<TcpByteStream*>(stream.get())) {
    co_return co_await over(std::vector<TlsContext>(), std::move(tcp_stream->socket()), u, t->local_addr, choice);
  }
  if (auto* tls = dynamic_cast<TlsByteStream*>(stream.get())) {
    auto released = std::move(*tls).release();
    std::vector<TlsContext> keep;
    keep.push_back(std::move(released.first));
    co_return co_await over(std::move(keep), std::move(*released.second), u, t->local_addr, choice);
  }
  co_return AttemptError{"unsupported proxy tunnel", true};
}

asio::awaitable<Result<Attempt>> attempt_body(const WsUrl& u, std::optional<config::Socks5Server> proxy,
                                              std::optional<SocketAddr> local, uint64_t timeout_ms,
                                              TlsChoiceOfAttempt choice, Timers& timers) {
  if (proxy) co_return co_await proxied_attempt(u, *proxy, local, timeout_ms, choice, timers);
  co_return co_await direct_attempt(u, choice, timers);
}

}  // namespace

asio::awaitable<Result<WsStream>> WsStream::connect(std::string url, std::optional<SocketAddr> local,
                                                    uint64_t timeout_ms, Timers& timers) {
  KMR_CO_TRY_ASSIGN(const WsUrl u, parse_ws_url(url));
  const auto proxy = current_proxy_settings();
  auto cached = get_cached_tls_type(url);
  TlsType type = cached.value_or(TlsType::Corels);
  bool type_cached = cached.has_value();
  const AcceptInvalid first = get_cached_tls_accept_invalid(url);
  AcceptInvalid choice = first;
  if (!u.secure) type = TlsType::Plain;
  for (;;) {
    TlsChoiceOfAttempt tc{type, choice == AcceptInvalid::Yes};
    auto r = co_await timeout(timers, timeout_ms, attempt_body(u, proxy, local, timeout_ms, tc, timers));
    if (!r.ok()) co_return Error{r.error_value()};  // the time-out: no fallback
    if (auto* c = std::get_if<Connected>(&*r)) {
      upsert_tls_cache(url, type, tc.accept_invalid);
      co_return WsStream(std::move(c->conn), c->local, timeout_ms, timers);
    }
    const AttemptError& e = std::get<AttemptError>(*r);
    if (e.fatal) co_return make_error(e.text);
    if (type != TlsType::Plain && choice == AcceptInvalid::Undecided && e.cert_rejected) {
      KMR_LOG_WARN(logger, "WebSocket over {} failed, accepting invalid certificates on the next try: {}, {}",
                   type == TlsType::NativeTls ? "the system TLS stack" : "the in-core TLS stack", url, e.text);
      choice = AcceptInvalid::Yes;
      continue;
    }
    if (type == TlsType::Corels && !type_cached) {
      KMR_LOG_WARN(logger, "WebSocket over the in-core TLS stack failed, trying the system TLS stack: {}, {}", url,
                   e.text);
      type = TlsType::NativeTls;
      type_cached = false;
      choice = first;
      continue;
    }
    KMR_LOG_ERROR(logger, "WebSocket connection failed with tls_type {}: {}, {}", tls_type_name(type), url, e.text);
    if (e.http_status >= 300 && e.http_status <= 399) {
      co_return make_error("WebSocket connection failed (" + e.text + "). The server may not support WebSocket.");
    }
    co_return make_error("WebSocket error: " + e.text);
  }
}

namespace {

asio::awaitable<Status> write_message(WsConnection& ws, Bytes payload) {
  auto ec = co_await ws.write_binary(payload.span());
  if (ec) co_return make_error(ec.message());
  co_return ok_status();
}

}  // namespace

asio::awaitable<Status> WsStream::send_raw(Bytes payload) {
  if (cipher_.mode() != CipherMode::Off) {
    KMR_CO_TRY_ASSIGN(auto sealed, cipher_.seal(payload.span()));
    payload = Bytes(std::move(sealed));
  }
  co_return co_await send_bytes(std::move(payload));
}

asio::awaitable<Status> WsStream::send_bytes(Bytes payload) {
  if (send_timeout_ms_ == 0) co_return co_await write_message(*ws_, std::move(payload));
  co_return co_await timeout(*timers_, send_timeout_ms_, write_message(*ws_, std::move(payload)));
}

// The one read in progress and its message once it is done. Shared with the
// read's coroutine, which may outlive the caller's wait (and the stream).
struct WsStream::Reader {
  explicit Reader(const asio::any_io_executor& ex) : done(ex, asio::steady_timer::time_point::max()) {}
  bool reading = false;
  std::optional<WsConnection::Message> message;
  asio::steady_timer done;  // cancelled when the message is in
};

WsStream::WsStream(std::unique_ptr<WsConnection> ws, SocketAddr local, uint64_t send_timeout_ms, Timers& timers)
    : ws_(std::move(ws)), local_addr_(local), send_timeout_ms_(send_timeout_ms), timers_(&timers) {
  ws_->set_read_limit(kPreLoginPacketLimit);
}

void WsStream::close_reader() {
  // A read still running holds the connection; closing the socket ends it.
  if (reader_ && reader_->reading && ws_) ws_->close();
}

WsStream::~WsStream() { close_reader(); }

WsStream& WsStream::operator=(WsStream&& o) noexcept {
  if (this != &o) {
    close_reader();
    ws_ = std::move(o.ws_);
    reader_ = std::move(o.reader_);
    local_addr_ = o.local_addr_;
    cipher_ = std::move(o.cipher_);
    send_timeout_ms_ = o.send_timeout_ms_;
    timers_ = o.timers_;
  }
  return *this;
}

asio::awaitable<Result<WsConnection::Message>> WsStream::read_message() {
  auto ex = co_await asio::this_coro::executor;
  if (!reader_) reader_ = std::make_shared<Reader>(ex);
  Reader& r = *reader_;
  if (!r.message && !r.reading) {
    r.reading = true;
    asio::co_spawn(
        ex,
        [](std::shared_ptr<Reader> rd, std::shared_ptr<WsConnection> ws) -> asio::awaitable<void> {
          auto m = co_await ws->read();
          rd->message = std::move(m);
          rd->reading = false;
          rd->done.cancel();
        }(reader_, ws_),
        asio::detached);
  }
  while (!r.message) {
    r.done.expires_at(asio::steady_timer::time_point::max());
    co_await r.done.async_wait(kTuple);
    // Woken without a message: this wait was cancelled; the read goes on.
    if (!r.message) co_return make_error("cancelled");
  }
  WsConnection::Message m = std::move(*r.message);
  r.message.reset();
  co_return m;
}

asio::awaitable<NextFrame> WsStream::next() {
  KMR_CO_TRY_ASSIGN(WsConnection::Message m, co_await read_message());
  if (m.ec == websocket::error::closed || m.ec == asio::error::eof || m.ec == ssl::error::stream_truncated) {
    co_return std::optional<Bytes>();
  }
  if (m.ec) {
    KMR_LOG_ERROR(logger, "{}", m.ec.message());
    co_return make_error(m.ec.message());
  }
  if (m.text) {
    if (cipher_.mode() != CipherMode::Off) co_return make_error(std::string(kWsTextAfterKeying));
    co_return std::optional<Bytes>(Bytes(std::move(m.payload)));
  }
  if (cipher_.mode() != CipherMode::Off) KMR_CO_TRY(cipher_.open(m.payload));
  co_return std::optional<Bytes>(Bytes(std::move(m.payload)));
}

}  // namespace kmr_common
