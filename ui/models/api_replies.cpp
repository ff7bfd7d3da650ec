#include "ui/models/api_replies.hpp"

#include <QDebug>
#include <QJsonDocument>
#include <cmath>

#include <nlohmann/json.hpp>

#include "veltrano_strict_sax.hpp"

namespace veltrano::ui {
namespace {

Result<QJsonValue> decodeKind(const QByteArray& body, int status, bool object) {
  auto v = parseJsonChecked(body);
  QString message;
  if (v && (object ? v->isObject() : v->isArray())) return *v;
  if (v) {
    message = object ? QStringLiteral("not a JSON object") : QStringLiteral("not a JSON list");
  } else {
    message = QString::fromStdString(v.error());
  }
  const QString text = QString::fromUtf8(body);
  if (!text.isEmpty() && text.size() < 128) message = text;
  if (status == 200) return make_error(message.toStdString());
  return make_error(("HTTP " + QString::number(status) + ", " + message).toStdString());
}

}  // namespace

Result<QJsonValue> parseJsonChecked(const QByteArray& text) {
  // Qt's reader has no useful depth limit; a SAX pass that builds nothing checks it first.
  kmr_common::config::json::StrictSax check;
  if (!nlohmann::json::sax_parse(text.constData(), text.constData() + text.size(), &check)) {
    return make_error(check.error().empty() ? std::string("invalid JSON: no value") : check.error());
  }
  const QByteArray wrapped = "[" + text + "]";
  QJsonParseError err{};
  const QJsonDocument doc = QJsonDocument::fromJson(wrapped, &err);
  if (!doc.isArray() || doc.array().size() != 1) return make_error(err.errorString().toStdString());
  return doc.array().at(0);
}

Result<QJsonObject> decodeRespMap(const QByteArray& body, int status) {
  auto v = decodeKind(body, status, true);
  if (!v) return make_error(v.error());
  return v->toObject();
}

Result<QJsonArray> decodeRespList(const QByteArray& body, int status) {
  auto v = decodeKind(body, status, false);
  if (!v) return make_error(v.error());
  return v->toArray();
}

QString jsonText(const QJsonValue& v) {
  if (v.isString()) return v.toString();
  if (v.isNull() || v.isUndefined()) return {};
  if (v.isBool()) return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
  if (v.isDouble()) {
    const double d = v.toDouble();
    if (std::floor(d) == d && std::abs(d) < 9e15) return QString::number(static_cast<qint64>(d));
    return QString::number(d);
  }
  const QJsonDocument doc = v.isArray() ? QJsonDocument(v.toArray()) : QJsonDocument(v.toObject());
  return QString::fromUtf8(doc.toJson(QJsonDocument::Compact));
}

QString decodeActionResp(const QByteArray& body, int status) {
  if (status == 200 && body.isEmpty()) return {};
  QString text;
  if (auto v = parseJsonChecked(body); v && v->isObject() && v->toObject().contains("error")) {
    text = jsonText(v->toObject().value("error"));
  }
  if (!text.isEmpty()) return text;
  if (status != 200) text = "HTTP " + QString::number(status);
  if (!body.isEmpty()) text += (text.isEmpty() ? QString() : QStringLiteral(", ")) + QString::fromUtf8(body);
  return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

std::optional<quint32> argbOf(const QJsonValue& v) {
  if (!v.isDouble()) return std::nullopt;
  const double d = v.toDouble();
  if (std::floor(d) != d || d < 0 || d > 4294967295.0) return std::nullopt;
  return static_cast<quint32>(d);
}

QString compactJson(const QJsonObject& o) { return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)); }
QString compactJson(const QJsonArray& a) { return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact)); }

namespace {

struct Pager : std::enable_shared_from_this<Pager> {
  PagedRequest r;
  std::shared_ptr<bool> alive;
  std::function<void(std::optional<QString>, int)> done;
  qint64 total = -1;
  int lastStatus = 0;

  void page(int n) {
    auto self = shared_from_this();
    r.send(n, [self, n](HttpResult res) {
      if (!*self->alive) return;
      if (!res) return self->done(QString::fromStdString(res.error()), self->lastStatus);
      self->lastStatus = res->statusCode;
      if (self->r.stopOn404 && res->statusCode == 404) return self->done(std::nullopt, 404);
      auto o = decodeRespMap(res->body, res->statusCode);
      if (!o) return self->done(QString::fromStdString(o.error()), self->lastStatus);
      if (o->contains("error")) {
        const QJsonValue e = o->value("error");
        return self->done(self->r.errorText ? self->r.errorText(e) : jsonText(e), self->lastStatus);
      }
      if (res->statusCode != 200) return self->done("HTTP " + QString::number(res->statusCode), self->lastStatus);
      if (self->total < 0 && o->value("total").isDouble()) self->total = o->value("total").toInteger();
      const QJsonValue data = o->value("data");
      if (data.isArray()) {
        if (auto st = self->r.onData(data.toArray()); !st) return self->done(QString::fromStdString(st.error()), self->lastStatus);
      }
      const bool empty = !data.isArray() || data.toArray().isEmpty();
      if (self->total < 0 || empty || static_cast<qint64>(n) * kApiPageSize >= self->total) {
        return self->done(std::nullopt, self->lastStatus);
      }
      if (n >= kMaxApiPages) {
        qWarning().noquote() << self->r.what + ": stopped after " + QString::number(kMaxApiPages) +
                                    " pages (the server reports " + QString::number(self->total) + " entries)";
        return self->done(std::nullopt, self->lastStatus);
      }
      self->page(n + 1);
    });
  }
};

}  // namespace

void readPages(PagedRequest r, std::shared_ptr<bool> alive,
               std::function<void(std::optional<QString>, int)> done) {
  auto p = std::make_shared<Pager>();
  p->r = std::move(r);
  p->alive = std::move(alive);
  p->done = std::move(done);
  p->page(1);
}

}  // namespace veltrano::ui
