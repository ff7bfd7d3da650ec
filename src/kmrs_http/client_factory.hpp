// The HTTP client factory of the web API layer: clients that apply the
// configured proxy, a TLS choice and a certificate policy, and, for a server
// the TLS cache does not know yet, find out by HEAD probes which TLS set-up
// reaches it and record that (built-in TLS, then with invalid certificates
// accepted, then the system's TLS, then with invalid certificates accepted;
// the accepting steps only with "allow-insecure-tls-fallback" "Y").
//
// Building never fails for the caller and neither does the probe chain: the
// caller's own request reports what went wrong. A proxy that is set but
// unusable makes every request of the client fail rather than go around it.
// The probing forms block and run on plain threads. A client may be shared by
// several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmrs_http/http_client.hpp"

namespace marivolte::kmrs_http {

// Every request of a blocking client, from connecting to the last body byte.
inline constexpr uint64_t kBlockingClientTimeoutMs = 30000;

// Whether a client accepts invalid certificates; empty: nothing is recorded
// for the server, so the insecure step may still be tried.
using AcceptInvalidChoice = std::optional<bool>;

// A client as the factory made it: its TLS choice, its certificate policy,
// and its requests bounded by `timeout_ms` (0: unbounded).
class FactoryClient final : public HttpClient {
 public:
  FactoryClient(TlsChoice tls, bool accept_invalid, uint64_t timeout_ms);
  std::pair<std::optional<HttpResponse>, ClientError> send(const ClientRequest& req) override;
  TlsChoice tls() const { return tls_; }
  bool accept_invalid() const { return accept_invalid_; }

 private:
  TlsChoice tls_;
  bool accept_invalid_;
  uint64_t timeout_ms_;
  std::shared_ptr<HttpClient> inner_;
};

std::shared_ptr<FactoryClient> create_http_client_blocking(TlsChoice tls, bool accept_invalid);
// The asynchronous kind: no time limit of its own.
std::shared_ptr<FactoryClient> create_http_client_async(TlsChoice tls, bool accept_invalid);

// A client for `url` from the TLS cache, probing when the server is unknown.
std::shared_ptr<FactoryClient> create_http_client_with_url(const std::string& url);
// The strict form (https only, never accepting invalid certificates) is
// strict_tls_for_url of stream_transfer.hpp.

// `known`: `tls` came from the cache. `first`: the accept-invalid choice of
// the outermost call, passed on unchanged by the chain.
std::shared_ptr<FactoryClient> create_http_client_with_fallback(const std::string& url, const std::string& key,
                                                                TlsChoice tls, bool known, AcceptInvalidChoice accept,
                                                                AcceptInvalidChoice first);

// Query pairs in application/x-www-form-urlencoded form, in the given order.
std::string form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

// The variant's name as log lines show it: "Plain", "NativeTls", "BuiltinTls".
const char* tls_choice_name(TlsChoice tls);

}  // namespace marivolte::kmrs_http
