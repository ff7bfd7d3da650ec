// libcurl set-up shared by the clients of this module (not for other modules).
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>

namespace marivolte::kmrs_http::detail {

void ensure_curl();
// Connecting, TLS, sending or waiting: worth a retry with another TLS set-up.
bool is_request_stage(CURLcode c);
bool is_cert_rejected(CURLcode c);
// The configured proxy for this transfer; the error when it is set but unusable.
std::optional<std::string> use_configured_proxy(CURL* c);
// SSL_CERT_FILE, when set, names the trusted roots instead of the system's.
void apply_ca_bundle(CURL* c);
// What every transfer of this module sets: the URL, the error buffer, no
// signals, the allowed protocols for the request and its redirects (at most
// 10), the time limit (0: none), the trusted roots, and certificate checks
// unless `accept_invalid`.
void set_transfer_basics(CURL* c, const std::string& url, char* errbuf, const char* protocols, uint64_t timeout_ms,
                         bool accept_invalid);

}  // namespace marivolte::kmrs_http::detail
