// The direct HTTP client of the web API layer: one request per call over
// libcurl, with a TLS choice and an accept-invalid-certificates flag, and the
// per-host record of which TLS choice worked.
//
// Only the OpenSSL back end is built here, so "native" and "built-in" both
// use it; the ladder above still tries them in the designed order. Trusted
// roots are the system's; SSL_CERT_FILE, when set, names the bundle instead.
// Redirects are followed up to 10; a request with a body or credentials
// (Authorization, Cookie), or one that asks for it, follows one only to the
// same host and never from https to http, and otherwise fails with
// kRedirectRefused.
// A client is used by one caller at a time; the TLS cache may be used from
// any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kmr_common/base/result.hpp"

namespace marivolte::kmrs_http {

enum class TlsChoice { kPlain, kNative, kBuiltin };

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kRedirectRefused =
    "The server redirected the request to another host or to plain HTTP; not followed, as the request carries a "
    "body or credentials";
inline constexpr std::string_view kRedirectOffHost =
    "The server redirected the request to another host or to plain HTTP; not followed";

struct HttpResponse {
  int32_t status = 0;
  HeaderList headers;  // names as received
  std::string body;
};

// Bodies beyond this are not API answers.
inline constexpr size_t kMaxResponseBodyBytes = size_t{64} << 20;

struct ClientRequest {
  std::string method;  // upper case
  std::string url;
  HeaderList headers;
  std::optional<std::string> body;
  uint64_t timeout_ms = 0;  // 0: not bounded
  // The transfer fails once the body grows past this (at most
  // kMaxResponseBodyBytes).
  size_t max_body_bytes = kMaxResponseBodyBytes;
  // Follow a redirect only on the same host, as a request with secrets does.
  bool stay_on_host = false;
};

struct ClientError {
  std::string text;
  // Raised while connecting, negotiating TLS, sending or waiting: worth a retry
  // with another TLS set-up.
  bool request_stage = false;
  // The server's certificate failed verification: the only failure after
  // which the ladder may retry without certificate checks.
  bool cert_rejected = false;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Blocks for the exchange.
  virtual std::pair<std::optional<HttpResponse>, ClientError> send(const ClientRequest& req) = 0;
};

std::unique_ptr<HttpClient> create_http_client(TlsChoice tls, bool accept_invalid);
// The name of the operating system's TLS back end, as the retry warning shows it.
std::string native_tls_name();

// ---- TLS choice per server: the transports' shared cache, in this module's terms
struct TlsRecord {
  std::optional<TlsChoice> choice;
  std::optional<bool> accept_invalid;
};
// Plain and false for "ws://" and "http://" URLs; otherwise what was recorded
// (accept-invalid only when "allow-insecure-tls-fallback" is "Y").
TlsRecord cached_tls(const std::string& url);
// The server a URL's TLS record describes: the URL itself, or the https
// proxy's address for a plain URL sent through one (the only TLS link made).
std::string tls_cache_key(const std::string& url);
void upsert_tls_cache(const std::string& url, TlsChoice choice, bool accept_invalid);
void reset_tls_cache();

}  // namespace marivolte::kmrs_http
