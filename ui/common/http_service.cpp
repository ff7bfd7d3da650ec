#include "ui/common/http_service.hpp"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <algorithm>

#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/common/core_http_route.hpp"

namespace veltrano::ui {


QString httpMethodName(HttpMethod m) {
  switch (m) {
    case HttpMethod::get: return QStringLiteral("get");
    case HttpMethod::post: return QStringLiteral("post");
    case HttpMethod::put: return QStringLiteral("put");
    case HttpMethod::del: break;
  }
  return QStringLiteral("delete");
}

HttpService::HttpService(UiEngine& engine, OwnHttpRoute* own)
    : engine_(engine), own_(own), alive_(std::make_shared<bool>(true)) {
  if (own_ == nullptr) {
    coreOwn_ = std::make_unique<CoreHttpRoute>(engine.core());
    own_ = coreOwn_.get();
  }
}

HttpService::~HttpService() { *alive_ = false; }

void HttpService::sendRequest(HttpRequest request, HttpDone done, std::optional<std::size_t> maxBodyBytes) {
  if (!request.headers) request.headers = HttpHeaders{{"Content-Type", "application/json"}};
  if (maxBodyBytes) {
    // Queued: `done` never runs inside this call, whatever the route does.
    auto shared = std::make_shared<Pending>(Pending{std::move(request), std::move(done)});
    const std::size_t cap = std::min(*maxBodyBytes, kMaxHttpBodyBytes);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [this, alive = alive_, shared, cap] {
          if (*alive) sendOn(false, std::move(shared->request), std::move(shared->done), cap);
        },
        Qt::QueuedConnection);
    return;
  }
  if (mainGetLocalBoolOptionSync(engine_, QStringLiteral("enable-ux-http-on-core"))) {
    sendOn(true, std::move(request), std::move(done));
    return;
  }
  auto shared = std::make_shared<Pending>(Pending{std::move(request), std::move(done)});
  engine_.core().main_get_proxy_status([this, alive = alive_, shared](bool proxy) {
    if (*alive) sendOn(proxy, std::move(shared->request), std::move(shared->done));
  });
}

void HttpService::sendOn(bool onCore, HttpRequest request, HttpDone done, std::size_t maxBodyBytes) {
  if (!onCore) {
    const std::size_t cap = maxBodyBytes;
    own_->send(request, [done = std::move(done), cap](HttpResult r) {
      if (r.ok() && static_cast<std::size_t>(r->body.size()) > cap) {
        r = make_error("The HTTP answer is too large");
      }
      done(std::move(r));
    }, cap);
    return;
  }
  auto& queue = byUrl_[request.url];
  const QString url = request.url;
  queue.push_back({std::move(request), std::move(done)});
  if (queue.size() == 1) runCore(url);  // else it waits for the one before
}

void HttpService::runCore(const QString& url) {
  const Pending& p = byUrl_[url].front();
  // A null body, never an empty text: a GET goes without one.
  const std::optional<QString> body =
      p.request.method != HttpMethod::get ? p.request.body : std::nullopt;
  // The core's workers take calls in any order: a poll sent before the core
  // holds the request finds no entry for the URL and reads as a failure.
  const qint64 startedMs = engine_.clock->nowMs();
  engine_.core().main_http_request(url, httpMethodName(p.request.method), body, httpHeadersJson(*p.request.headers), [this, alive = alive_, url, startedMs] {
                        if (*alive) poll(url, startedMs);
                      });
}

void HttpService::poll(const QString& url, qint64 startedMs) {
  engine_.core().main_get_http_status(url, [this, alive = alive_, url, startedMs](const std::optional<QString>& answer) {
                        if (!*alive) return;
                        if (!answer) {
                          finishCore(url, make_error("The HTTP request failed"));
                        } else if (answer.value_or(QString()) != QLatin1String(" ")) {
                          finishCore(url, parseHttpResponse(answer.value_or(QString())));
                        } else if (engine_.clock->nowMs() - startedMs >= kHttpTimeoutMs) {
                          finishCore(url, make_error("The HTTP request timed out"));
                        } else {
                          engine_.clock->after(kHttpPollMs, [this, alive, url, startedMs] {
                            if (*alive) poll(url, startedMs);
                          });
                        }
                      });
}

void HttpService::finishCore(const QString& url, HttpResult result) {
  auto& queue = byUrl_[url];
  HttpDone done = std::move(queue.front().done);
  queue.pop_front();
  if (queue.empty()) {
    byUrl_.erase(url);
  } else {
    runCore(url);
  }
  done(std::move(result));
}

HttpResult HttpService::parseHttpResponse(const QString& text) {
  if (static_cast<std::size_t>(text.size()) > kMaxHttpBodyBytes) return make_error("The HTTP answer is too large");
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &err);
  if (err.error != QJsonParseError::NoError || !doc.isObject() || !doc.object().value("status_code").isDouble()) {
    // The core's error text (or anything else) lands here; only a prefix is logged.
    qWarning().noquote() << "Failed to parse response\n" << text.left(256) << "\nError:\n" << err.errorString();
    return make_error(("Failed to parse response.\n" + text.left(1024)).toStdString());
  }
  const QJsonObject o = doc.object();
  HttpResponse r;
  r.statusCode = o.value("status_code").toInt();
  const QJsonObject headers = o.value("headers").toObject();
  for (auto it = headers.begin(); it != headers.end(); ++it) r.headers.insert(it.key(), it.value().toString());
  r.body = o.value("body").toString().toUtf8();
  return r;
}

QString httpHeadersJson(const HttpHeaders& headers) {
  QJsonObject o;
  for (auto it = headers.begin(); it != headers.end(); ++it) o.insert(it.key(), it.value());
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

HttpHeaders getHttpHeaders(UiEngine& engine) {
  const QString token =
      engine.core().main_get_local_option(QStringLiteral("access_token"));
  return {{"Authorization", "Bearer " + token}};
}

HttpHeaders jsonHeaders(UiEngine& engine) {
  HttpHeaders h = getHttpHeaders(engine);
  h.insert("Content-Type", "application/json");
  return h;
}

HttpRequest bodylessPost(QString url, HttpHeaders auth) {
  auth.insert("Content-Type", "application/json");
  auth.insert("Content-Length", "0");
  return {.url = std::move(url), .method = HttpMethod::post, .headers = std::move(auth), .body = std::nullopt};
}

bool shouldWarnApiServer(const QString& text) {
  const QUrl url(text.trimmed(), QUrl::TolerantMode);
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString host = url.host();
  return url.scheme() == QLatin1String("http") && host != QLatin1String("localhost") &&
         host != QLatin1String("127.0.0.1") && host != QLatin1String("::1");
}

Result<QString> resolveApiServer(UiEngine& engine, const QString& api, const QString& custom) {
  const QString arg = QString::fromUtf8(QJsonDocument(QJsonArray{api, custom}).toJson(QJsonDocument::Compact));
  const QString answer =
      engine.core().main_get_common_sync("resolve-api-server:" + arg);
  const QJsonObject o = QJsonDocument::fromJson(answer.toUtf8()).object();
  if (o.contains("error")) return make_error(("Failed to resolve API server: " + o.value("error").toString()).toStdString());
  return o.value("url").toString();
}

QString apiServerWarning(UiEngine& engine, const QString& api, const QString& idServer) {
  const QString a = api.trimmed();
  auto url = resolveApiServer(engine, a, idServer.trimmed());
  if (!url.ok()) {
    qWarning().noquote() << "while resolving the API server warning:" << QString::fromStdString(url.error());
    return {};
  }
  if (!shouldWarnApiServer(*url)) return {};
  return translate(engine, a.isEmpty() ? QStringLiteral("api_server_empty_tip") : QStringLiteral("api_server_connection_tip"));
}

}  // namespace veltrano::ui
