// FfiModel's query of the audit GUID of a new connection: a few GET requests
// to the audit server with pauses, stopped by any non-200 answer, by the
// GUID, or by a new connection of the session.
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QUrl>

#include "ui/common/options.hpp"
#include "ui/common/ui_engine.hpp"
#include "ui/models/ffi.hpp"
#include "ui/models/ffi_model.hpp"
#include "ui/common/http_service.hpp"

namespace veltrano::ui {
namespace {

constexpr int kAuditAttempts = 6;
constexpr int kAuditPauseSeconds[] = {1, 1, 2, 2, 3};  // before attempts 2 to 6

}  // namespace

void FfiModel::queryAuditGuid(const QString& peerId) {
  const QByteArray sid = parent_.sessionIdBytes();
  if (engine_.core().is_disable_account()) return;
  const QString url = engine_.core().session_get_audit_server_sync(sid, "conn/active");
  if (url.isEmpty() || !mainGetLocalBoolOptionSync(engine_, "allow-ask-for-note")) return;
  if (!engine_.core().session_get_audit_guid(sid).isEmpty()) {
    qInfo() << "Get cached audit GUID";
    return;
  }
  int code = 0;
  switch (parent_.connType()) {
    case ConnType::defaultConn: code = 0; break;
    case ConnType::fileTransfer: code = 1; break;
    case ConnType::portForward:
    case ConnType::rdp: code = 2; break;
    case ConnType::viewCamera: code = 3; break;
    case ConnType::terminal: code = 4; break;
  }
  const QString conn = engine_.core().session_get_conn_session_id(sid);
  const QString full = url + "?id=" + QString::fromLatin1(QUrl::toPercentEncoding(peerId)) +
                       "&session_id=" + QString::fromLatin1(QUrl::toPercentEncoding(conn)) +
                       "&conn_type=" + QString::number(code);
  auditAttempt(1, full, conn);
}

void FfiModel::auditAttempt(int attempt, const QString& url, const QString& conn) {
  const QByteArray sid = parent_.sessionIdBytes();
  if (engine_.core().session_get_conn_session_id(sid) != conn) {
    qInfo() << "connSessionId changed, stopping audit GUID query";
    return;
  }
  qInfo().noquote() << QString("Querying audit GUID, attempt %1/%2").arg(attempt).arg(kAuditAttempts);
  if (!http_) http_ = std::make_unique<HttpService>(engine_, ownHttp);
  HttpRequest request;
  request.url = url;
  request.method = HttpMethod::get;
  HttpHeaders headers = getHttpHeaders(engine_);
  headers["Content-Type"] = "application/json";
  request.headers = headers;
  QPointer<FfiModel> self(this);
  http_->sendRequest(request, [self, attempt, url, conn](HttpResult r) {
    if (!self) return;
    if (r.ok()) {
      const HttpResponse& resp = r.value();
      if (resp.statusCode != 200) {
        qWarning().noquote() << "Failed to query audit GUID. Status: " + QString::number(resp.statusCode) +
                                    ", Body: " + QString::fromUtf8(resp.body.left(1024));
        return;
      }
      // The body is one JSON value; wrapped, so that a bare text parses too.
      const auto doc = QJsonDocument::fromJson("[" + resp.body + "]");
      const QString guid = doc.isArray() ? doc.array().at(0).toString() : QString();
      if (!guid.isEmpty()) {
        self->engine_.core().session_set_audit_guid(self->parent_.sessionIdBytes(), guid);
        qInfo() << "Successfully retrieved audit GUID";
        return;
      }
    } else {
      qWarning().noquote() << QString("Error querying audit GUID (attempt %1): ").arg(attempt) +
                                  QString::fromStdString(r.error());
    }
    if (attempt >= kAuditAttempts) {
      qWarning() << "Failed to retrieve audit GUID after 6 attempts";
      return;
    }
    self->cancelTimer(self->auditTimer_);
    self->auditTimer_ = self->engine_.clock->after(kAuditPauseSeconds[attempt - 1] * 1000, [self, attempt, url, conn] {
      if (!self) return;
      self->auditTimer_ = 0;
      self->auditAttempt(attempt + 1, url, conn);
    });
  });
}

}  // namespace veltrano::ui
