// Proxies: the one configured SOCKS5, HTTP or HTTPS proxy of the application,
// and the tunnels through it.
//
// A Proxy is built afresh from the settings for every connection attempt
// (Proxy::from_conf), so a changed setting applies to the next connection; it
// holds no resources. Proxy::connect opens the TCP connection to the proxy
// server, runs the kind's handshake (SOCKS5 CONNECT, HTTP CONNECT, or TLS and
// then HTTP CONNECT) and hands back a FramedStream over the tunnel.
// connect_tcp_with_local is the one way the core opens an outgoing framed
// TCP connection: through the proxy when settings exist (never falling back
// to a direct connection), else directly.
//
// Threading: every call runs in the caller's coroutine and owns its state;
// several may run at once. Shared state: the settings (read locks) and the
// TLS choice cache (tls.hpp).
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/config/config2.hpp"
#include "kmr_common/transport/framed_stream.hpp"
#include "kmr_common/transport/socket_addr.hpp"
#include "kmr_common/transport/timers.hpp"

namespace kmr_common {

// The error values of all proxy code; text() is the display text.
struct ProxyError {
  enum class Kind : uint8_t {
    IoError = 0,
    TargetParseError = 1,
    HttpParseError = 2,
    MaximumResponseHeaderLengthExceeded = 3,
    EndOfFile = 4,
    UrlBadScheme = 5,
    UrlParseScheme = 6,
    NoHttpCode = 7,
    HttpCode200 = 8,
    AddressResolutionFailed = 9,
    NativeTlsError = 10,
  };
  Kind kind;
  std::string detail;  // the payload as text (a number for the two numeric kinds)

  std::string text() const;
  // Variant name and payload, for logs.
  std::string debug() const;
  Error to_error() const { return make_error(text()); }
  friend bool operator==(const ProxyError&, const ProxyError&) = default;
};

template <class T>
using ProxyResult = std::variant<T, ProxyError>;

// Shared by the proxy's source files.
namespace proxy_detail {
inline constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
inline ProxyError perr(ProxyError::Kind k, std::string d = {}) { return ProxyError{k, std::move(d)}; }
template <class T>
inline bool is_err(const ProxyResult<T>& r) {
  return r.index() == 1;
}
}  // namespace proxy_detail

// Largest accepted response head of a CONNECT answer, blank line included.
inline constexpr size_t kMaxResponseHeaderLength = 4096;
// A proxy's answer to CONNECT needs no more; more is not a proxy we can talk to.
inline constexpr size_t kMaxResponseHeaders = 16;
// Proxy::from_conf without a time-out.
inline constexpr uint64_t kDefaultProxyTimeoutMs = 600;

using Credentials = std::optional<std::pair<std::string, std::string>>;

struct ProxyScheme {
  enum class Kind : uint8_t { Socks5, Http, Https };
  Kind kind = Kind::Socks5;
  SocketAddr server;  // Socks5: the address, or only the port when `host` names the server
  // Http(s): host and port as the URL wrote them (no default port).
  // Socks5: the server's host name, looked up when connecting; empty for an address.
  std::string host;
  Credentials credentials;

  void set_credentials(std::string user, std::string password) {
    credentials.emplace(std::move(user), std::move(password));
  }
};

struct Proxy {
  ProxyScheme scheme;
  uint64_t timeout_ms = kDefaultProxyTimeoutMs;

  // A URL (socks5, http, https), or a bare IP address and port / host taken as socks5.
  static ProxyResult<Proxy> make(std::string_view address, uint64_t timeout_ms);
  // The settings record; its user name and password replace the URL's only when both are set.
  static ProxyResult<Proxy> from_conf(const config::Socks5Server& conf,
                                      std::optional<uint64_t> timeout_ms = std::nullopt);

  // "host:port" of the proxy server, default port filled in.
  ProxyResult<std::string> address_text() const;
  // The host alone (IPv6 without brackets).
  ProxyResult<std::string> host_text() const;
  // The socket address to dial.
  boost::asio::awaitable<ProxyResult<SocketAddr>> server_addr(Timers& timers = steady_timers()) const;

  // The CONNECT request for host:port, with Proxy-Authorization when credentials are set.
  std::string connect_request(std::string_view host, uint16_t port) const;
};

// What the proxy is asked to reach.
struct ProxyTarget {
  std::variant<SocketAddr, std::pair<std::string, uint16_t>> addr;
};

// A socket address or "host:port" (host at most 255 bytes, left to the proxy to resolve).
ProxyResult<ProxyTarget> to_proxy_target(std::string_view text);
// Host text and port for a CONNECT request (IPv6 bracketed).
std::pair<std::string, uint16_t> target_host_port(const ProxyTarget& t);

// A byte stream with bytes already read ahead of the caller (what a proxy
// sent after its answer head). Reads serve those first.
class BufferedByteStream final : public ByteStream {
 public:
  explicit BufferedByteStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
  boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> read_some(std::span<uint8_t> into) override;
  boost::asio::awaitable<boost::system::error_code> write_all(std::span<const uint8_t> a,
                                                              std::span<const uint8_t> b) override;
  // The stream underneath when nothing is buffered ahead, else nothing.
  std::unique_ptr<ByteStream> release_if_drained() && {
    if (pos_ < buf_.size()) return nullptr;
    return std::move(inner_);
  }
  // Reads the response head of a CONNECT answer (see read_response_head).
  boost::asio::awaitable<ProxyResult<std::string>> read_head();

 private:
  std::unique_ptr<ByteStream> inner_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
};

// Parses a complete response head; the status code or the error.
ProxyResult<uint16_t> parse_connect_response(std::string_view head);

// Sends CONNECT over the transport and checks the answer; the buffered tunnel on success.
boost::asio::awaitable<ProxyResult<std::unique_ptr<BufferedByteStream>>> http_connect(
    const Proxy& proxy, std::unique_ptr<ByteStream> transport, const ProxyTarget& target);

// The SOCKS5 CONNECT handshake; user name and password authentication when credentials are set.
boost::asio::awaitable<Status> socks5_connect(boost::asio::ip::tcp::socket& socket, const Credentials& credentials,
                                              const ProxyTarget& target);

// A socket bound to `bind` (reuse requested), connected to the proxy server within the proxy's time-out.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> connect_server(const SocketAddr& bind,
                                                                            const SocketAddr& server,
                                                                            uint64_t timeout_ms, Timers& timers);

// The tunnel up to the target as a byte stream, and the local address of the connection to the proxy.
struct Tunnel {
  std::unique_ptr<ByteStream> stream;
  SocketAddr local_addr;
};
boost::asio::awaitable<Result<Tunnel>> proxy_tunnel(Proxy proxy, std::string_view target,
                                                    std::optional<SocketAddr> local, Timers& timers = steady_timers());
boost::asio::awaitable<Result<FramedStream>> proxy_connect(Proxy proxy, std::string_view target,
                                                           std::optional<SocketAddr> local,
                                                           Timers& timers = steady_timers());

// The proxy settings to use: none when unset or when the proxy address is empty.
std::optional<config::Socks5Server> current_proxy_settings();

// Through the configured proxy, else directly.
boost::asio::awaitable<Result<FramedStream>> connect_tcp_with_local(std::string target, std::optional<SocketAddr> local,
                                                                    uint64_t timeout_ms,
                                                                    Timers& timers = steady_timers());
boost::asio::awaitable<Result<FramedStream>> connect_tcp_with_local(SocketAddr target, std::optional<SocketAddr> local,
                                                                    uint64_t timeout_ms,
                                                                    Timers& timers = steady_timers());

}  // namespace kmr_common
