// Reading the web API server's answers for the address books and device
// groups: JSON objects and lists (depth-checked before Qt reads them), the
// error text of an action answer, and the paged list requests.
//
// Paging: pages 1, 2, ... of kApiPageSize entries until the page number
// times the page size reaches the first "total", a page carries no "total"
// or no entries, or kMaxApiPages pages were read.
// Threading: GUI thread; `done` runs there.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "ui/common/http_service.hpp"
#include "ui/common/result.hpp"

namespace veltrano::ui {

inline constexpr int kApiPageSize = 100;
// A server that reports a huge total, or never shortens its pages, would
// otherwise be read without end: 100 pages hold 10,000 entries per list.
inline constexpr int kMaxApiPages = 100;

// Any JSON value; fails past 64 levels of nesting or on bad JSON.
Result<QJsonValue> parseJsonChecked(const QByteArray& text);
// An object (or list) answer; the failure text as the server's pulls show it.
Result<QJsonObject> decodeRespMap(const QByteArray& body, int status);
Result<QJsonArray> decodeRespList(const QByteArray& body, int status);
// An action answer's error text; empty: success.
QString decodeActionResp(const QByteArray& body, int status);
// The text of a JSON value as the server's "error" shows it.
QString jsonText(const QJsonValue& v);
// A 32-bit ARGB colour; none for anything else (non-integers, out of range).
std::optional<quint32> argbOf(const QJsonValue& v);
// A JSON body as the web API takes it: one compact line.
QString compactJson(const QJsonObject& o);
QString compactJson(const QJsonArray& a);

struct PagedRequest {
  // The request of one page (numbered from 1).
  std::function<void(int page, HttpDone done)> send;
  // One decoded page: its "data" list; a failure text ends the reading.
  std::function<Status(const QJsonArray& data)> onData;
  // The "error" member's failure text (default: the value as text).
  std::function<QString(const QJsonValue& error)> errorText;
  QString what;  // for the log line of the page cap
  // A 404 ends the reading without an error (done gets status 404).
  bool stopOn404 = false;
};
// done(error or none, status of the last answer (0 when none arrived)).
void readPages(PagedRequest r, std::shared_ptr<bool> alive,
               std::function<void(std::optional<QString> error, int status)> done);

}  // namespace veltrano::ui
