#include "ui/utils/kmrs_http_route.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThreadPool>

#include "kmrs_http/client_factory.hpp"

namespace veltrano::ui {

namespace http = marivolte::kmrs_http;

KmrsHttpRoute::~KmrsHttpRoute() { *alive_ = false; }

void KmrsHttpRoute::send(const HttpRequest& request, HttpDone done) {
  http::ClientRequest req;
  req.method = httpMethodName(request.method).toUpper().toStdString();
  req.url = request.url.toStdString();
  if (request.headers) {
    for (auto it = request.headers->begin(); it != request.headers->end(); ++it) {
      req.headers.emplace_back(it.key().toStdString(), it.value().toStdString());
    }
  }
  if (request.method != HttpMethod::get && request.body) req.body = request.body->toStdString();
  req.timeout_ms = kHttpTimeoutMs;
  QThreadPool::globalInstance()->start([req = std::move(req), done = std::move(done), alive = alive_]() mutable {
    auto client = http::create_http_client_with_url(req.url);
    auto [response, error] = client->send(req);
    HttpResult result = kmr_common::make_error(error.text.empty() ? "The HTTP request failed" : error.text);
    if (response) {
      HttpResponse r;
      r.statusCode = response->status;
      for (const auto& [k, v] : response->headers) r.headers.insert(QString::fromStdString(k), QString::fromStdString(v));
      r.body = QByteArray::fromStdString(response->body);
      result = std::move(r);
    }
    auto shared = std::make_shared<HttpResult>(std::move(result));
    // `alive` is read and cleared on the GUI thread only.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [done = std::move(done), shared, alive] {
          if (*alive) done(std::move(*shared));
        },
        Qt::QueuedConnection);
  });
}

}  // namespace veltrano::ui
