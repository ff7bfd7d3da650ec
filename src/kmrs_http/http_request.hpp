// Web API requests of the core: a direct request with the TLS ladder, and,
// when it fails or answers 500 or more and the URL is on the API server's
// host, the same request forwarded by the rendezvous server as an
// HttpProxyRequest over a secured TCP link. The built-in setting
// "use-raw-tcp-for-api" makes the proxy the only path.
//
// A proxied request goes out only on a link whose key exchange succeeded:
// these requests carry tokens, so a link that stayed in clear is an error.
//
// The asynchronous forms run on the caller's task; the direct exchange is
// handed to a small owned worker pool so the caller's runtime is not
// blocked. The *_sync forms run a private io_context and must not be called
// on a thread that drives one. Hooks (API-host test, server key, client
// factory, timers) are injected through HttpContext; any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kmr_common/base/result.hpp"
#include "kmr_common/rendezvous.hpp"
#include "kmr_common/transport/timers.hpp"
#include "kmrs_http/http_client.hpp"

namespace marivolte::kmrs_http {

inline constexpr uint64_t kDirectRequestTimeoutMs = 12000;
inline constexpr uint64_t kProxyExchangeTimeoutMs = 36000;

struct HttpContext {
  // Whether a URL names the API server's host; empty: the settings' API server.
  std::function<bool(std::string_view url)> is_api_server_url;
  // The rendezvous server's key for the proxy link; empty: the local "key"
  // option, else the built-in key.
  std::function<std::string()> server_key;
  // Empty: libcurl.
  std::function<std::unique_ptr<HttpClient>(TlsChoice, bool accept_invalid)> make_client;
  kmr_common::Timers* timers = nullptr;  // nullptr: the real clock
};

// ---- conversions
std::vector<kmr::HeaderEntry> headers_from_text(std::string_view header);
kmr_common::Result<std::vector<kmr::HeaderEntry>> headers_from_json(std::string_view json);
// A generic request's method (get, post, put or delete, any case), headers
// (a JSON object of texts) and body, checked and set on `req`.
kmr_common::Status fill_generic_request(ClientRequest& req, const std::string& method,
                                        const std::optional<std::string>& body, const std::string& header_json);
kmr_common::Result<std::string> proxy_response_to_json(const kmr::HttpProxyResponse& r);
// The answer JSON of the generic form: body, lower-case sorted headers, status_code.
kmr_common::Result<std::string> response_to_json(int32_t status, const HeaderList& headers, std::string_view body);

// ---- legs
boost::asio::awaitable<kmr_common::Result<kmr::HttpProxyResponse>> http_via_tcp_proxy(
    const HttpContext& ctx, std::string method, std::string url, std::vector<kmr::HeaderEntry> headers,
    kmr_common::Bytes body);
boost::asio::awaitable<kmr_common::Result<std::pair<uint16_t, std::string>>> post_request_direct(
    const HttpContext& ctx, std::string url, std::string body, std::string header);
boost::asio::awaitable<kmr_common::Result<std::pair<uint16_t, std::string>>> post_request_via_tcp_proxy(
    const HttpContext& ctx, std::string url, std::string body, std::string header);

// ---- entry points
// The POST path choice of post_request, keeping the answer's status.
boost::asio::awaitable<kmr_common::Result<std::pair<uint16_t, std::string>>> post_request_with_status(
    const HttpContext& ctx, std::string url, std::string body, std::string header);
boost::asio::awaitable<kmr_common::Result<std::string>> http_request_with_fallback(const HttpContext& ctx,
                                                                                   std::string url,
                                                                                   std::string body,
                                                                                   std::string header);
inline boost::asio::awaitable<kmr_common::Result<std::string>> post_request(const HttpContext& ctx, std::string url,
                                                                            std::string body, std::string header) {
  return http_request_with_fallback(ctx, std::move(url), std::move(body), std::move(header));
}
boost::asio::awaitable<kmr_common::Result<std::string>> api_http_request(const HttpContext& ctx, std::string url,
                                                                         std::string method,
                                                                         std::optional<std::string> body,
                                                                         std::string header_json);
kmr_common::Result<std::string> post_request_sync(const HttpContext& ctx, std::string url, std::string body,
                                                  std::string header);
kmr_common::Result<std::string> http_request_sync(const HttpContext& ctx, std::string url, std::string method,
                                                  std::optional<std::string> body, std::string header_json);

// The five process-wide log throttles back to "never logged" (tests).
void reset_log_throttles();

}  // namespace marivolte::kmrs_http
