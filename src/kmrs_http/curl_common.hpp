// libcurl set-up shared by the clients of this module (not for other modules).
#pragma once

#include <curl/curl.h>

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

}  // namespace marivolte::kmrs_http::detail
