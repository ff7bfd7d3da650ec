// The UI's own web request, sent with this library's web API client so the
// UI process needs no client of its own. Runs on the bridge's web pool, off
// its workers: a request may wait on its server for its whole 30 s.
#include <optional>
#include <string>

#include "kmrs_http/own_request.hpp"
#include "ux_ffi/bridge_api.hpp"

namespace marivolte::ux::api {

kmr_common::Result<std::string> main_ux_http_request(std::string url, std::string method,
                                                     std::optional<std::string> body, std::string header,
                                                     size_t max_body) {
  return kmrs_http::own_http_request(url, method, std::move(body), header, max_body);
}

}  // namespace marivolte::ux::api
