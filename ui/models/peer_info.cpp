#include "ui/models/peer_info.hpp"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <algorithm>
#include <cmath>

namespace veltrano::ui {

bool Display::isOriginalResolution() const {
  const double s = std::max(scale, 1.0);
  return width == std::lround(originalWidth * s) && height == std::lround(originalHeight * s);
}

Display evtToDisplay(const QJsonObject& o) {
  Display d;
  if (o.contains("x")) d.x = o.value("x").toDouble();
  if (o.contains("y")) d.y = o.value("y").toDouble();
  if (o.contains("width")) d.width = o.value("width").toInt();
  if (o.contains("height")) d.height = o.value("height").toInt();
  d.cursorEmbedded = o.value("cursor_embedded").toInt() == 1;
  d.originalWidth = o.contains("original_width") ? o.value("original_width").toInt() : -1;
  d.originalHeight = o.contains("original_height") ? o.value("original_height").toInt() : -1;
  if (o.contains("scaled_width")) {
    const QJsonValue v = o.value("scaled_width");
    const int scaled = v.isDouble() ? v.toInt() : v.toString().toInt();
    if (scaled > 0 && d.width > 0) {
      d.scale = std::max(static_cast<double>(d.width) / scaled, 1.0);
    } else {
      qWarning().noquote() << "Invalid scaled_width (" + QString::number(scaled) + ") or width (" +
                                  QString::number(d.width) + "), using default scale 1.0";
    }
  }
  return d;
}

std::optional<QList<Display>> parseDisplays(const QString& json) {
  const auto doc = QJsonDocument::fromJson(json.toUtf8());
  if (!doc.isArray()) return std::nullopt;
  QList<Display> out;
  for (const auto& v : doc.array()) {
    if (!v.isObject()) return std::nullopt;
    if (out.size() < kMaxDisplays) out << evtToDisplay(v.toObject());
  }
  return out;
}

std::optional<QList<Resolution>> parseResolutions(const QString& json) {
  QJsonParseError err{};
  const auto doc = QJsonDocument::fromJson(json.toUtf8(), &err);
  QJsonArray list;
  if (doc.isObject() && doc.object().value("resolutions").isArray()) {
    list = doc.object().value("resolutions").toArray();
  } else if (doc.isArray()) {
    list = doc.array();
  } else {
    qWarning().noquote() << "Failed to parse resolutions:" << (err.error ? err.errorString() : "not a list");
    return std::nullopt;
  }
  QList<Resolution> out;
  for (const auto& v : list) {
    if (out.size() >= kMaxResolutions) break;
    const QJsonValue w = v.toObject().value("width"), h = v.toObject().value("height");
    const bool ints = w.isDouble() && h.isDouble() && w.toDouble() == std::floor(w.toDouble()) &&
                      h.toDouble() == std::floor(h.toDouble());
    if (ints && w.toDouble() > 0 && h.toDouble() > 0 && w.toDouble() <= kMaxDisplaySide &&
        h.toDouble() <= kMaxDisplaySide)
      out << Resolution{w.toInt(), h.toInt()};
  }
  std::sort(out.begin(), out.end(), [](const Resolution& a, const Resolution& b) {
    return a.width != b.width ? a.width > b.width : a.height > b.height;
  });
  return out;
}

QList<Display> PeerInfo::getCurDisplays() const {
  if (currentDisplay == -1) return displays;
  if (currentDisplay < 0 || currentDisplay >= displaysCount()) return {};
  return {displays[currentDisplay]};
}

std::optional<Display> PeerInfo::tryGetDisplayIfNotAllDisplay(std::optional<int> display) const {
  const int d = display.value_or(currentDisplay);
  if (d >= 0 && d < displaysCount()) return displays[d];
  return std::nullopt;
}

double PeerInfo::scaleOfDisplay(int index) const {
  if (index < 0 || index >= displaysCount()) return 1;
  return std::max(displays[index].scale, 1.0);
}

QString CachedPeerData::toString() const {
  QJsonObject perms;
  for (auto it = permissions.begin(); it != permissions.end(); ++it) perms[it.key()] = it.value().toBool();
  const QJsonObject o{{"updatePrivacyMode", QJsonObject()}, {"peerInfo", peerInfo}, {"lastCursorId", lastCursorId},
                      {"permissions", perms}, {"secure", secure}, {"direct", direct}, {"streamType", streamType},
                      {"byAddress", byAddress}, {"fingerprint", fingerprint}};
  return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

std::optional<CachedPeerData> CachedPeerData::fromString(const QString& text) {
  const auto fail = [](const char* why) {
    qWarning().noquote() << "Failed to parse CachedPeerData: " + QString::fromLatin1(why);
    return std::nullopt;
  };
  const auto doc = QJsonDocument::fromJson(text.toUtf8());
  if (!doc.isObject()) return fail("not an object");
  const QJsonObject o = doc.object();
  for (const char* k : {"updatePrivacyMode", "peerInfo", "lastCursorId", "permissions"})
    if (!o.value(k).isObject()) return fail(k);
  for (const char* k : {"secure", "direct"})
    if (!o.value(k).isBool()) return fail(k);
  if (!o.value("streamType").isString()) return fail("streamType");
  if (o.contains("byAddress") && !o.value("byAddress").isBool()) return fail("byAddress");
  if (o.contains("fingerprint") && !o.value("fingerprint").isString()) return fail("fingerprint");
  CachedPeerData d;
  d.peerInfo = o.value("peerInfo").toObject();
  d.lastCursorId = o.value("lastCursorId").toObject();
  const QJsonObject perms = o.value("permissions").toObject();
  for (auto it = perms.begin(); it != perms.end(); ++it) {
    if (!it.value().isBool()) return fail("permissions");
    d.permissions[it.key()] = it.value().toBool();
  }
  d.secure = o.value("secure").toBool();
  d.direct = o.value("direct").toBool();
  d.streamType = o.value("streamType").toString();
  d.byAddress = o.value("byAddress").toBool();
  d.fingerprint = o.value("fingerprint").toString();
  return d;
}

std::optional<QRectF> displaysRect(const QList<Display>& list, bool useDisplayScale, const QString& platform) {
  if (list.isEmpty()) return std::nullopt;
  const bool scaled = useDisplayScale || platform == QLatin1String("Linux");
  double l = 1e18, t = 1e18, r = -1e18, b = -1e18;
  for (const auto& d : list) {
    const double s = std::max(d.scale, 1.0);
    const double w = scaled ? std::trunc(d.width / s) : d.width, h = scaled ? std::trunc(d.height / s) : d.height;
    l = std::min(l, d.x);
    t = std::min(t, d.y);
    r = std::max(r, d.x + w);
    b = std::max(b, d.y + h);
  }
  return QRectF(QPointF(l, t), QPointF(r, b));
}

}  // namespace veltrano::ui
