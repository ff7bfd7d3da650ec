#include "kmr_common/transport/tls.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "kmr_common/config/config.hpp"
#include "kmr_common/log/log.hpp"
#include "kmr_common/transport/co_try.hpp"
#include "kmr_common/transport/openssl_on_demand.hpp"

namespace kmr_common {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

const log::Logger logger{"kmr_common::verifier"};

struct TlsChoice {
  TlsType type;
  bool accept_invalid;
};

struct TlsCache {
  std::shared_mutex mu;
  std::map<std::string, TlsChoice, std::less<>> map;
};

TlsCache& cache() {
  static TlsCache c;
  return c;
}

struct ExtraRoots {
  std::mutex mu;
  std::vector<std::string> pems;
};

ExtraRoots& extra_roots() {
  static ExtraRoots r;
  return r;
}

std::string openssl_error_text() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

Status add_pem_roots(ssl::context& ctx, const std::string& pem) {
  boost::system::error_code ec;
  ctx.add_certificate_authority(asio::buffer(pem), ec);
  if (ec) return make_error("bad root certificate: " + ec.message());
  return ok_status();
}

}  // namespace

std::string_view tls_type_name(TlsType t) {
  switch (t) {
    case TlsType::Plain:
      return "Plain";
    case TlsType::NativeTls:
      return "NativeTls";
    case TlsType::Corels:
      return "Corels";
  }
  return "Plain";
}

std::string_view tls_cache_key(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  if (auto p = url.rfind('@'); p != std::string_view::npos) url.remove_prefix(p + 1);
  if (auto p = url.find_first_of("/?"); p != std::string_view::npos) url = url.substr(0, p);
  return url;
}

bool is_plain_url(std::string_view url) { return url.starts_with("ws://") || url.starts_with("http://"); }

void upsert_tls_cache(std::string_view url, TlsType t, bool accept_invalid) {
  if (is_plain_url(url)) return;
  auto& c = cache();
  std::unique_lock lock(c.mu);
  c.map.insert_or_assign(std::string(tls_cache_key(url)), TlsChoice{t, accept_invalid});
}

std::optional<TlsType> get_cached_tls_type(std::string_view url) {
  if (is_plain_url(url)) return TlsType::Plain;
  auto& c = cache();
  std::shared_lock lock(c.mu);
  auto it = c.map.find(tls_cache_key(url));
  if (it == c.map.end()) return std::nullopt;
  return it->second.type;
}

AcceptInvalid get_cached_tls_accept_invalid(std::string_view url) {
  if (!allow_insecure_tls_fallback() || is_plain_url(url)) return AcceptInvalid::No;
  auto& c = cache();
  std::shared_lock lock(c.mu);
  auto it = c.map.find(tls_cache_key(url));
  if (it == c.map.end()) return AcceptInvalid::Undecided;
  return it->second.accept_invalid ? AcceptInvalid::Yes : AcceptInvalid::No;
}

void reset_tls_cache() {
  auto& c = cache();
  std::unique_lock lock(c.mu);
  c.map.clear();
}

bool allow_insecure_tls_fallback() { return config::Config::get_option("allow-insecure-tls-fallback") == "Y"; }

Status add_corels_root(std::string pem) {
  KMR_TRY(load_openssl());
  // Checked now, so a bad root fails its caller rather than every later handshake.
  ssl::context probe(ssl::context::tls_client);
  KMR_TRY(add_pem_roots(probe, pem));
  auto& r = extra_roots();
  std::lock_guard lock(r.mu);
  r.pems.push_back(std::move(pem));
  return ok_status();
}

Result<TlsContext> verified_client_config() {
  KMR_TRY(load_openssl());
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  for (std::string_view pem : builtin_root_pems()) {
    ctx->add_certificate_authority(asio::buffer(pem.data(), pem.size()), ec);
    if (ec) return make_error("bad built-in root certificate: " + ec.message());
  }
  ctx->set_default_verify_paths(ec);
  if (ec) KMR_LOG_WARN(logger, "native root CA certificate loading errors: [{}]", ec.message());
  {
    auto& r = extra_roots();
    std::lock_guard lock(r.mu);
    for (const auto& pem : r.pems) KMR_TRY(add_pem_roots(*ctx, pem));
  }
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return make_error("TLS configuration failed: " + ec.message());
  return ctx;
}

Result<TlsContext> get_client_config(bool accept_invalid) {
  if (!accept_invalid) return verified_client_config();
  KMR_TRY(load_openssl());
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  // NoVerifier: any certificate, any name, any dates.
  ctx->set_verify_mode(ssl::verify_none);
  return ctx;
}

Result<TlsContext> native_tls_connector(bool accept_invalid) {
  KMR_TRY(load_openssl());
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_VERSION) != 1) {
    return make_error("TLS configuration failed: " + openssl_error_text());
  }
  boost::system::error_code ec;
  if (accept_invalid) {
    ctx->set_verify_mode(ssl::verify_none, ec);
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) return make_error("TLS configuration failed: " + ec.message());
    ctx->set_verify_mode(ssl::verify_peer, ec);
  }
  if (ec) return make_error("TLS configuration failed: " + ec.message());
  return ctx;
}

Status check_server_name(SSL* ssl, const std::string& name) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code ec;
  (void)asio::ip::make_address(name, ec);
  int rc = 0;
  if (!ec) {
    rc = X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    rc = X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  }
  if (rc != 1) return make_error("TLS set-up failed: " + openssl_error_text());
  return ok_status();
}

asio::awaitable<Result<std::unique_ptr<TlsByteStream>>> TlsByteStream::handshake(TlsContext ctx,
                                                                                asio::ip::tcp::socket s,
                                                                                std::string server_name,
                                                                                bool verify_name,
                                                                                bool* cert_rejected) {
  std::unique_ptr<TlsByteStream> t(new TlsByteStream(std::move(ctx), std::move(s)));
  boost::system::error_code ec;
  (void)asio::ip::make_address(server_name, ec);
  // SNI carries names only; an IP address is still checked against the certificate.
  if (ec && SSL_set_tlsext_host_name(t->s_->native_handle(), server_name.c_str()) != 1) {
    co_return make_error("TLS set-up failed: " + openssl_error_text());
  }
  if (verify_name) KMR_CO_TRY(check_server_name(t->s_->native_handle(), server_name));
  auto [hec] = co_await t->s_->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    std::string text = hec.message();
    long v = SSL_get_verify_result(t->s_->native_handle());
    if (v != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(v) + ")";
    if (cert_rejected) *cert_rejected = v != X509_V_OK;
    co_return make_error(text);
  }
  co_return t;
}

asio::awaitable<std::tuple<boost::system::error_code, size_t>> TlsByteStream::read_some(std::span<uint8_t> into) {
  auto [ec, n] = co_await s_->async_read_some(asio::buffer(into.data(), into.size()),
                                             asio::as_tuple(asio::use_awaitable));
  // A peer that closes without close_notify has still ended the stream.
  if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
  co_return std::tuple{ec, n};
}

asio::awaitable<boost::system::error_code> TlsByteStream::write_all(std::span<const uint8_t> a,
                                                                    std::span<const uint8_t> b) {
  std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
  auto [ec, n] = co_await asio::async_write(*s_, bufs, asio::as_tuple(asio::use_awaitable));
  (void)n;
  co_return ec;
}

}  // namespace kmr_common
