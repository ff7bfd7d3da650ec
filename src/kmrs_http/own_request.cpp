#include "kmrs_http/own_request.hpp"

#include "kmrs_http/client_factory.hpp"
#include "kmrs_http/http_request.hpp"

namespace marivolte::kmrs_http {

using kmr_common::make_error;

kmr_common::Result<std::string> own_http_request(const std::string& url, const std::string& method,
                                                 std::optional<std::string> body, const std::string& header_json,
                                                 size_t max_body) {
  ClientRequest req;
  req.url = url;
  KMR_TRY(fill_generic_request(req, method, body, header_json));
  req.timeout_ms = kOwnRequestTimeoutMs;
  req.max_body_bytes = max_body;
  // The UI's requests are for the API server; an answer from elsewhere (an
  // avatar sent on to another host) is none of them.
  req.stay_on_host = true;
  auto client = create_http_client_with_url(req.url);
  auto [response, error] = client->send(req);
  if (!response) return make_error(error.text.empty() ? "The HTTP request failed" : error.text);
  return response_to_json(response->status, response->headers, response->body);
}

}  // namespace marivolte::kmrs_http
