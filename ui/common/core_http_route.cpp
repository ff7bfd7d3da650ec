#include "ui/common/core_http_route.hpp"

#include <algorithm>

#include "ui/common/core_bridge.hpp"

namespace veltrano::ui {

CoreHttpRoute::~CoreHttpRoute() { *alive_ = false; }

void CoreHttpRoute::send(const HttpRequest& request, HttpDone done, std::size_t maxBodyBytes) {
  const QVariant body = request.method != HttpMethod::get && request.body ? QVariant(*request.body) : QVariant();
  core_.callChecked(QStringLiteral("main_ux_http_request"),
                    {request.url, httpMethodName(request.method), body, httpHeadersJson(request.headers.value_or(HttpHeaders{})),
                     static_cast<qulonglong>(std::min(maxBodyBytes, kMaxHttpBodyBytes))},
                    [done = std::move(done), alive = alive_](const CallResult& r) {
                      if (!*alive) return;
                      if (!r.ok()) {
                        done(make_error(r.error.toStdString()));
                        return;
                      }
                      done(HttpService::parseHttpResponse(r.value.toString()));
                    });
}

}  // namespace veltrano::ui
