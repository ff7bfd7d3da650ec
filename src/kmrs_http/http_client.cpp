#include "kmrs_http/http_client.hpp"

#include "kmr_common/config/config.hpp"
#include "kmr_common/transport/proxy.hpp"
#include "kmr_common/transport/tls.hpp"
#include "kmrs_http/curl_transfers.hpp"
#include "kmr_common/module/shared_module.hpp"

namespace marivolte::kmrs_http {

kmr_common::Result<const CurlTransfers*> curl_transfers() {
  KMR_TRY_ASSIGN(const void* f, kmr_common::module::open_module(kCurlModule, kCurlEntry));
  return static_cast<const CurlTransfers*>(f);
}

kmr_common::Result<std::optional<TransferProxy>> configured_transfer_proxy() {
  // An empty address is no proxy, as for the transports.
  auto conf = kmr_common::current_proxy_settings();
  if (!conf) return std::optional<TransferProxy>();
  auto parsed = kmr_common::Proxy::from_conf(*conf);
  if (auto* e = std::get_if<kmr_common::ProxyError>(&parsed)) return kmr_common::make_error("invalid proxy: " + e->text());
  const auto& proxy = std::get<kmr_common::Proxy>(parsed);
  auto addr = proxy.address_text();
  if (auto* e = std::get_if<kmr_common::ProxyError>(&addr)) return kmr_common::make_error("invalid proxy: " + e->text());
  const char* scheme = "socks5h://";
  if (proxy.scheme.kind == kmr_common::ProxyScheme::Kind::Http) scheme = "http://";
  if (proxy.scheme.kind == kmr_common::ProxyScheme::Kind::Https) scheme = "https://";
  TransferProxy out{scheme + std::get<std::string>(addr), std::nullopt};
  if (proxy.scheme.credentials) out.credentials = *proxy.scheme.credentials;
  return std::optional<TransferProxy>(std::move(out));
}

namespace {

// Each request goes to the transfer module with the proxy of the moment.
class ModuleClient final : public HttpClient {
 public:
  explicit ModuleClient(bool accept_invalid) : accept_invalid_(accept_invalid) {}

  std::pair<std::optional<HttpResponse>, ClientError> send(const ClientRequest& req) override {
    auto transfers = curl_transfers();
    if (!transfers.ok()) return {std::nullopt, ClientError{"Failed to create the HTTP client: " + transfers.error(), false}};
    auto proxy = configured_transfer_proxy();
    if (!proxy.ok()) return {std::nullopt, ClientError{proxy.error(), false}};
    return (*transfers)->send(req, accept_invalid_, *proxy);
  }

 private:
  bool accept_invalid_;
};

kmr_common::TlsType to_tls_type(TlsChoice c) {
  switch (c) {
    case TlsChoice::kPlain:
      return kmr_common::TlsType::Plain;
    case TlsChoice::kNative:
      return kmr_common::TlsType::NativeTls;
    case TlsChoice::kBuiltin:
      break;
  }
  return kmr_common::TlsType::Corels;
}

TlsChoice from_tls_type(kmr_common::TlsType t) {
  switch (t) {
    case kmr_common::TlsType::Plain:
      return TlsChoice::kPlain;
    case kmr_common::TlsType::NativeTls:
      return TlsChoice::kNative;
    case kmr_common::TlsType::Corels:
      break;
  }
  return TlsChoice::kBuiltin;
}

}  // namespace

// Only the OpenSSL back end is built: both TLS choices use it.
std::unique_ptr<HttpClient> create_http_client(TlsChoice, bool accept_invalid) {
  return std::make_unique<ModuleClient>(accept_invalid);
}

std::string native_tls_name() { return "OpenSSL"; }

TlsRecord cached_tls(const std::string& url) {
  if (kmr_common::is_plain_url(url)) return TlsRecord{TlsChoice::kPlain, false};
  TlsRecord out;
  if (auto t = kmr_common::get_cached_tls_type(url)) out.choice = from_tls_type(*t);
  switch (kmr_common::get_cached_tls_accept_invalid(url)) {
    case kmr_common::AcceptInvalid::No:
      out.accept_invalid = false;
      break;
    case kmr_common::AcceptInvalid::Yes:
      out.accept_invalid = true;
      break;
    case kmr_common::AcceptInvalid::Undecided:
      break;
  }
  return out;
}

std::string tls_cache_key(const std::string& url) {
  if (url.starts_with("ws://") || url.starts_with("http://")) {
    if (auto socks = kmr_common::config::Config::get_socks(); socks && socks->proxy.starts_with("https://")) {
      return socks->proxy;
    }
  }
  return url;
}

void upsert_tls_cache(const std::string& url, TlsChoice choice, bool accept_invalid) {
  kmr_common::upsert_tls_cache(url, to_tls_type(choice), accept_invalid);
}

void reset_tls_cache() { kmr_common::reset_tls_cache(); }

}  // namespace marivolte::kmrs_http
