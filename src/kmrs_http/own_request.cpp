#include "kmrs_http/own_request.hpp"

#include <algorithm>
#include <cctype>

#include "kmrs_http/client_factory.hpp"
#include "kmrs_http/http_request.hpp"

namespace marivolte::kmrs_http {

using kmr_common::make_error;

kmr_common::Result<std::string> own_http_request(const std::string& url, const std::string& method,
                                                 std::optional<std::string> body, const std::string& header_json) {
  ClientRequest req;
  req.url = url;
  req.method = method;
  std::transform(req.method.begin(), req.method.end(), req.method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (req.method != "GET" && req.method != "POST" && req.method != "PUT" && req.method != "DELETE") {
    return make_error("Unsupported HTTP method: " + method.substr(0, 16));
  }
  auto headers = headers_from_json(header_json);
  if (!headers.ok()) return make_error("HTTP header information parsing failed!");
  for (auto& h : *headers) req.headers.emplace_back(std::move(h.name), std::move(h.value));
  if (req.method != "GET") req.body = std::move(body);
  req.timeout_ms = kOwnRequestTimeoutMs;
  auto client = create_http_client_with_url(req.url);
  auto [response, error] = client->send(req);
  if (!response) return make_error(error.text.empty() ? "The HTTP request failed" : error.text);
  return response_to_json(response->status, response->headers, response->body);
}

}  // namespace marivolte::kmrs_http
