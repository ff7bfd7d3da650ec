// The UI's HTTP layer to the web API server: a request goes through the core
// (which applies the proxy) or through the own route, the core's web API
// client run on a worker (CoreHttpRoute unless another route is given); the
// authorisation header; the API-server warning.
//
// Core route: main_http_request, then main_get_http_status every 100 ms
// until the answer, for at most 30 s; requests to one URL run one at a time
// (the core keeps one answer per URL). Both routes refuse an answer whose
// body is over kMaxHttpBodyBytes, or the request's own smaller cap.
// Threading: GUI thread; `done` always runs there, never inside the call.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "ui/common/result.hpp"

namespace veltrano::ui {

class UiEngine;

enum class HttpMethod { get, post, put, del };
QString httpMethodName(HttpMethod m);  // "get", "post", "put", "delete"

using HttpHeaders = QMap<QString, QString>;

struct HttpResponse {
  int statusCode = 0;
  HttpHeaders headers;
  QByteArray body;
};
using HttpResult = Result<HttpResponse>;
using HttpDone = std::function<void(HttpResult)>;

// The web API client's body limit (64 MiB), kept on both routes.
inline constexpr std::size_t kMaxHttpBodyBytes = std::size_t{64} << 20;
inline constexpr int kHttpTimeoutMs = 30000;
inline constexpr int kHttpPollMs = 100;

struct HttpRequest {
  QString url;
  HttpMethod method = HttpMethod::get;
  std::optional<HttpHeaders> headers;  // none: only "Content-Type: application/json"
  std::optional<QString> body;
};

// The own route: one request on a worker, `done` posted to the GUI thread.
class OwnHttpRoute {
 public:
  virtual ~OwnHttpRoute() = default;
  // The transfer fails once the answer's body passes `maxBodyBytes`.
  virtual void send(const HttpRequest& request, HttpDone done, std::size_t maxBodyBytes) = 0;
};

class HttpService {
 public:
  // `own` null: the own route is the core's main_ux_http_request.
  HttpService(UiEngine& engine, OwnHttpRoute* own);
  ~HttpService();
  // A smaller `maxBodyBytes` is enforced while the answer arrives; such a
  // request always takes the own route (the core route reads whole answers).
  void sendRequest(HttpRequest request, HttpDone done, std::optional<std::size_t> maxBodyBytes = std::nullopt);
  // The answer text of the core route, turned into a response.
  static HttpResult parseHttpResponse(const QString& text);

 private:
  struct Pending {
    HttpRequest request;
    HttpDone done;
  };
  void sendOn(bool onCore, HttpRequest request, HttpDone done, std::size_t maxBodyBytes = kMaxHttpBodyBytes);
  void runCore(const QString& url);
  void poll(const QString& url, qint64 startedMs);
  void finishCore(const QString& url, HttpResult result);
  UiEngine& engine_;
  OwnHttpRoute* own_;
  std::unique_ptr<OwnHttpRoute> coreOwn_;  // the route when none is given
  std::map<QString, std::deque<Pending>> byUrl_;  // the head of each queue is running
  std::shared_ptr<bool> alive_;
};

// The header map as the core takes it: a compact JSON object text.
QString httpHeadersJson(const HttpHeaders& headers);
// "Authorization": "Bearer " + the local option "access_token".
HttpHeaders getHttpHeaders(UiEngine& engine);
// The same with a JSON content type, for a request that carries a JSON body.
HttpHeaders jsonHeaders(UiEngine& engine);
// A POST without a body, as the web API's list calls send it: `auth` and a
// JSON content type of length 0.
HttpRequest bodylessPost(QString url, HttpHeaders auth);
// Plain http to a host other than localhost, 127.0.0.1 and ::1.
bool shouldWarnApiServer(const QString& url);
// The API address the core derives from the two fields (main_get_common_sync
// "resolve-api-server:[api, custom]"); fails "Failed to resolve API server: ".
Result<QString> resolveApiServer(UiEngine& engine, const QString& api, const QString& custom);
// The text the server settings show under the API field; empty: none.
QString apiServerWarning(UiEngine& engine, const QString& api, const QString& idServer);

}  // namespace veltrano::ui
