// TLS client pieces shared by every TLS user of the core (wss:// servers,
// HTTPS proxies): the two stacks, the per-server TLS choice cache and the
// rule of "allow-insecure-tls-fallback".
//
// Both stacks run on OpenSSL, opened by the first context either makes
// (openssl_on_demand.hpp). NativeTls trusts the system store and checks
// the host name as OpenSSL does. Corels trusts the compiled-in public roots,
// the system roots and any extra roots added with add_corels_root, through
// our own verifier callback; with checks off it accepts any certificate (NoVerifier).
//
// The cache is process state: one map of (stack, checks-off) pairs per server
// key under one lock, so a reader never sees the two halves from different
// writes. It is emptied only by reset_tls_cache. Any thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kmr_common/base/result.hpp"
#include "kmr_common/transport/framed_stream.hpp"

namespace kmr_common {

enum class TlsType : uint8_t { Plain = 0, NativeTls = 1, Corels = 2 };
std::string_view tls_type_name(TlsType t);  // "Plain", "NativeTls", "Corels"

enum class AcceptInvalid : uint8_t { No, Yes, Undecided };

// The authority of a URL as written, without user information.
std::string_view tls_cache_key(std::string_view url);
// "ws://" or "http://" in front: never TLS, never cached.
bool is_plain_url(std::string_view url);
void upsert_tls_cache(std::string_view url, TlsType t, bool accept_invalid);
std::optional<TlsType> get_cached_tls_type(std::string_view url);
AcceptInvalid get_cached_tls_accept_invalid(std::string_view url);
void reset_tls_cache();
// The option "allow-insecure-tls-fallback" is exactly "Y"; read on every call.
bool allow_insecure_tls_fallback();

using TlsContext = std::shared_ptr<boost::asio::ssl::context>;
// The in-core stack: verified, or NoVerifier when accept_invalid.
Result<TlsContext> get_client_config(bool accept_invalid);
Result<TlsContext> verified_client_config();
// The system stack: TLS 1.0 and up, system roots; no validation at all when accept_invalid.
Result<TlsContext> native_tls_connector(bool accept_invalid);
// A PEM root the in-core stack trusts besides the system's, for the rest of the process.
Status add_corels_root(std::string pem);
// The compiled-in public roots (PEM, one certificate each) the in-core stack trusts first.
std::span<const std::string_view> builtin_root_pems();

// A client TLS session over a connected socket, with the server name for SNI and the name check.
// The certificate must name `name` (a host name, or an IP address in its
// address entries), checked by OpenSSL itself during the handshake, so a
// refusal reads "hostname mismatch" or "IP address mismatch".
Status check_server_name(SSL* ssl, const std::string& name);

class TlsByteStream final : public ByteStream {
 public:
  using Socket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  // cert_rejected (when given) tells whether a failure was the certificate check.
  static boost::asio::awaitable<Result<std::unique_ptr<TlsByteStream>>> handshake(TlsContext ctx,
                                                                                 boost::asio::ip::tcp::socket s,
                                                                                 std::string server_name,
                                                                                 bool verify_name,
                                                                                 bool* cert_rejected = nullptr);
  boost::asio::awaitable<std::tuple<boost::system::error_code, size_t>> read_some(std::span<uint8_t> into) override;
  boost::asio::awaitable<boost::system::error_code> write_all(std::span<const uint8_t> a,
                                                              std::span<const uint8_t> b) override;
  // The session itself, for a layer that needs a concrete stream; the context must outlive it.
  std::pair<TlsContext, std::unique_ptr<Socket>> release() && { return {std::move(ctx_), std::move(s_)}; }

 private:
  TlsByteStream(TlsContext ctx, boost::asio::ip::tcp::socket s)
      : ctx_(std::move(ctx)), s_(std::make_unique<Socket>(std::move(s), *ctx_)) {}
  TlsContext ctx_;
  std::unique_ptr<Socket> s_;
};

}  // namespace kmr_common
