// One web request of the UI's own route, sent with a client of the factory
// for its URL (proxy, TLS cache, 64 MiB body limit, 30 s in all).
// Blocking: run on a worker, not on a thread that drives an io_context.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kmr_common/base/result.hpp"
#include "kmrs_http/http_client.hpp"

namespace marivolte::kmrs_http {

inline constexpr uint64_t kOwnRequestTimeoutMs = 30000;

// `method`: "get", "post", "put" or "delete" (any case); `header_json`: a
// JSON object of texts. The answer: the JSON text of response_to_json
// ("status_code", "headers", "body", malformed UTF-8 replaced); a failed
// send gives the client's error text.
// `max_body`: the answer's body cap (at most 64 MiB), enforced while it arrives.
// A redirect is followed only on the request's own host.
kmr_common::Result<std::string> own_http_request(const std::string& url, const std::string& method,
                                                 std::optional<std::string> body, const std::string& header_json,
                                                 size_t max_body = kMaxResponseBodyBytes);

}  // namespace marivolte::kmrs_http
