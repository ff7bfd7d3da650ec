/*
 * Runs each HTTP request on a pool thread and posts the answer to the GUI thread's event loop.
 * send converts the request to standard strings first, and the worker captures those and the
 * shared alive flag, never the route itself. The destructor clears the flag, so an answer
 * delivered later finds it false and its callback is not called.
 */
#include "tests/ui/kmrs_http_route.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>
#include <algorithm>

#include "kmrs_http/own_request.hpp"

namespace veltrano::ui {

KmrsHttpRoute::~KmrsHttpRoute() { *alive_ = false; }

void KmrsHttpRoute::send(const HttpRequest& request, HttpDone done, std::size_t maxBodyBytes) {
  std::string url = request.url.toStdString();
  std::string method = httpMethodName(request.method).toStdString();
  std::optional<std::string> body;
  if (request.body) body = request.body->toStdString();
  std::string header = httpHeadersJson(request.headers.value_or(HttpHeaders{})).toStdString();
  // The smaller limit wins, so a caller can lower the body cap but not raise it above
  // kMaxHttpBodyBytes.
  const std::size_t cap = std::min(maxBodyBytes, kMaxHttpBodyBytes);
  QThreadPool::globalInstance()->start([url = std::move(url), method = std::move(method), body = std::move(body),
                                        header = std::move(header), done = std::move(done), alive = alive_, cap]() mutable {
    auto answer = marivolte::kmrs_http::own_http_request(url, method, std::move(body), header, cap);
    auto shared = std::make_shared<decltype(answer)>(std::move(answer));
    // `alive` is read and cleared on the GUI thread only.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [done = std::move(done), shared, alive] {
          if (!*alive) return;
          if (!shared->ok()) {
            done(make_error(shared->error()));
            return;
          }
          done(HttpService::parseHttpResponse(QString::fromStdString(**shared)));
        },
        Qt::QueuedConnection);
  });
}

}  // namespace veltrano::ui
