#include "kmrs_http/http_client.hpp"
#include "kmrs_http/curl_common.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "kmr_common/config/config.hpp"
#include "kmr_common/transport/proxy.hpp"
#include "kmr_common/transport/tls.hpp"

namespace marivolte::kmrs_http {

namespace detail {

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};
void ensure_curl() { static CurlGlobal g; }

}  // namespace detail

namespace {
using detail::ensure_curl;

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct Sink {
  std::string body;
  HeaderList headers;
  size_t max_body = kMaxResponseBodyBytes;
};

// The transfer is cut off as soon as the body outgrows its cap.
size_t on_body(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  if (s->body.size() + len > s->max_body) return 0;
  s->body.append(p, len);
  return len;
}

size_t on_header(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t len = size * n;
  std::string_view line(p, len);
  // A new status line (redirect, 100-continue) starts a new header block.
  if (line.starts_with("HTTP/")) {
    s->headers.clear();
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
    value.remove_suffix(1);
  }
  s->headers.emplace_back(std::string(name), std::string(value));
  return len;
}

constexpr long kMaxRedirects = 10;

bool names_credentials(std::string_view header) {
  for (std::string_view c : {"authorization", "proxy-authorization", "cookie"}) {
    if (header.size() == c.size() && std::equal(header.begin(), header.end(), c.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return true;
    }
  }
  return false;
}

// A body or a credential header: what must stay with the host it was meant for.
bool carries_secrets(const ClientRequest& req) {
  if (req.body && req.method != "GET" && req.method != "HEAD") return true;
  return std::any_of(req.headers.begin(), req.headers.end(), [](const auto& h) { return names_credentials(h.first); });
}

struct UrlParts {
  std::string scheme, host, port;
};
std::optional<UrlParts> url_parts(const char* url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url, 0) != CURLUE_OK) return std::nullopt;
  UrlParts out;
  for (auto [part, into] : {std::pair{CURLUPART_SCHEME, &out.scheme}, std::pair{CURLUPART_HOST, &out.host},
                            std::pair{CURLUPART_PORT, &out.port}}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK || text == nullptr) return std::nullopt;
    *into = text;
    curl_free(text);
    std::transform(into->begin(), into->end(), into->begin(), [](unsigned char ch) { return std::tolower(ch); });
  }
  return out;
}

// The same host, and never from https down to http; a port change only as
// the upgrade from http to https.
bool stays_with_host(const std::string& from, const char* to) {
  auto a = url_parts(from.c_str());
  auto b = url_parts(to);
  if (!a || !b || a->host != b->host) return false;
  if (a->scheme == b->scheme) return a->port == b->port;
  return a->scheme == "http" && b->scheme == "https";
}

}  // namespace

namespace detail {

bool is_request_stage(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

// The configured proxy (socks5, http or https) for this transfer; SOCKS5
// as "socks5h" so that names are resolved by the proxy, as the transports
// do. A proxy that is set but unusable fails the request: going around it
// would send the API traffic where the user said it must not go.
std::optional<std::string> use_configured_proxy(CURL* c) {
  // An empty address is no proxy, as for the transports.
  auto conf = kmr_common::current_proxy_settings();
  if (!conf) return std::nullopt;
  auto parsed = kmr_common::Proxy::from_conf(*conf);
  if (auto* e = std::get_if<kmr_common::ProxyError>(&parsed)) return "invalid proxy: " + e->text();
  const auto& proxy = std::get<kmr_common::Proxy>(parsed);
  auto addr = proxy.address_text();
  if (auto* e = std::get_if<kmr_common::ProxyError>(&addr)) return "invalid proxy: " + e->text();
  const char* scheme = "socks5h://";
  if (proxy.scheme.kind == kmr_common::ProxyScheme::Kind::Http) scheme = "http://";
  if (proxy.scheme.kind == kmr_common::ProxyScheme::Kind::Https) scheme = "https://";
  const std::string url = scheme + std::get<std::string>(addr);
  curl_easy_setopt(c, CURLOPT_PROXY, url.c_str());
  if (proxy.scheme.credentials) {
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy.scheme.credentials->first.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy.scheme.credentials->second.c_str());
  }
  return std::nullopt;
}

bool is_cert_rejected(CURLcode c) { return c == CURLE_PEER_FAILED_VERIFICATION || c == CURLE_SSL_ISSUER_ERROR; }

void apply_ca_bundle(CURL* c) {
  if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0') {
    curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
  }
}

void set_transfer_basics(CURL* c, const std::string& url, char* errbuf, const char* protocols, uint64_t timeout_ms,
                         bool accept_invalid) {
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  if (timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  apply_ca_bundle(c);
  if (accept_invalid) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

}  // namespace detail

namespace {
using detail::is_cert_rejected;
using detail::set_transfer_basics;
using detail::is_request_stage;
using detail::use_configured_proxy;

class CurlClient final : public HttpClient {
 public:
  CurlClient(TlsChoice tls, bool accept_invalid) : tls_(tls), accept_invalid_(accept_invalid) {}

  std::pair<std::optional<HttpResponse>, ClientError> send(const ClientRequest& req) override {
    ensure_curl();
    EasyPtr easy(curl_easy_init());
    if (!easy) return {std::nullopt, ClientError{"Failed to create the HTTP client", false}};
    CURL* c = easy.get();
    Sink sink;
    sink.max_body = std::min(req.max_body_bytes, kMaxResponseBodyBytes);
    char errbuf[CURL_ERROR_SIZE] = {0};
    set_transfer_basics(c, req.url, errbuf, "http,https", req.timeout_ms, accept_invalid_);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
    (void)tls_;
    if (auto bad = use_configured_proxy(c)) return {std::nullopt, ClientError{*bad, false}};
    if (req.method == "GET") {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // A GET or HEAD never carries a body: libcurl would turn it into a POST.
    if (req.body && req.method != "GET" && req.method != "HEAD") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    } else if (req.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
    }
    curl_slist* raw = nullptr;
    for (const auto& [name, value] : req.headers) {
      // "Name;" is libcurl's way of sending a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* next = curl_slist_append(raw, line.c_str());
      if (next == nullptr) break;
      raw = next;
    }
    // No "Expect: 100-continue" round trip.
    raw = curl_slist_append(raw, "Expect:");
    SlistPtr headers(raw);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

    // With a body or credentials each redirect is checked before it is followed.
    const bool guarded = carries_secrets(req);
    if (guarded) curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    std::string url = req.url;
    long status = 0;
    for (long hops = 0;; ++hops) {
      const CURLcode rc = curl_easy_perform(c);
      if (rc != CURLE_OK) {
        std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        return {std::nullopt, ClientError{"error sending request: " + text, is_request_stage(rc), is_cert_rejected(rc)}};
      }
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      char* next = nullptr;
      if (guarded && status >= 300 && status < 400) curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
      if (next == nullptr) break;
      if (!stays_with_host(url, next)) {
        return {std::nullopt, ClientError{std::string(kRedirectRefused), false}};
      }
      if (hops + 1 > kMaxRedirects) {
        return {std::nullopt, ClientError{"error sending request: Maximum (10) redirects followed", false}};
      }
      url = next;
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      // As browsers do: 303, and 301 or 302 after a POST, continue as a GET.
      if (status == 303 || ((status == 301 || status == 302) && req.method == "POST")) {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      }
      sink = Sink();
    }
    HttpResponse r;
    r.status = static_cast<int32_t>(status);
    r.headers = std::move(sink.headers);
    r.body = std::move(sink.body);
    return {std::move(r), ClientError{}};
  }

 private:
  TlsChoice tls_;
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

std::unique_ptr<HttpClient> create_http_client(TlsChoice tls, bool accept_invalid) {
  return std::make_unique<CurlClient>(tls, accept_invalid);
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
