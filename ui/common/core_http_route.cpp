#include "ui/common/core_http_route.hpp"

#include <algorithm>

#include "ui/common/core_bridge.hpp"

namespace veltrano::ui {

CoreHttpRoute::~CoreHttpRoute() { *alive_ = false; }

void CoreHttpRoute::send(const HttpRequest& request, HttpDone done, std::size_t maxBodyBytes) {
  const std::optional<QString> body = request.method != HttpMethod::get ? request.body : std::nullopt;
  core_.main_ux_http_request_checked(request.url, httpMethodName(request.method), body, httpHeadersJson(request.headers.value_or(HttpHeaders{})),
                     static_cast<qulonglong>(std::min(maxBodyBytes, kMaxHttpBodyBytes)), [done = std::move(done), alive = alive_](const Checked<QString>& r) {
                      if (!*alive) return;
                      if (!r.ok()) {
                        done(make_error(r.error.toStdString()));
                        return;
                      }
                      done(HttpService::parseHttpResponse(r.value));
                    });
}

}  // namespace veltrano::ui
